// Changing records: replace, insert and delete a part, build a record from
// parts, join rows into a field or value list, and write dates and times in
// the application's notation.

#include "sql_frame.h"

extern "C" {
#include "catalog/pg_type.h"
#include "datatype/timestamp.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "utils/array.h"
#include "utils/date.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"

PG_FUNCTION_INFO_V1(kavrin_replace);
PG_FUNCTION_INFO_V1(kavrin_replace_bytea);
PG_FUNCTION_INFO_V1(kavrin_replace_text_bytea);
PG_FUNCTION_INFO_V1(kavrin_insert);
PG_FUNCTION_INFO_V1(kavrin_insert_bytea);
PG_FUNCTION_INFO_V1(kavrin_insert_text_bytea);
PG_FUNCTION_INFO_V1(kavrin_delete);
PG_FUNCTION_INFO_V1(kavrin_delete_bytea);
PG_FUNCTION_INFO_V1(kavrin_record);
PG_FUNCTION_INFO_V1(kavrin_record_bytea);
PG_FUNCTION_INFO_V1(kavrin_record_text);
PG_FUNCTION_INFO_V1(kavrin_agg_transfn);
PG_FUNCTION_INFO_V1(kavrin_agg_finalfn);
PG_FUNCTION_INFO_V1(kavrin_agg_bytea_finalfn);
PG_FUNCTION_INFO_V1(kavrin_agg_combinefn);
PG_FUNCTION_INFO_V1(kavrin_agg_serialfn);
PG_FUNCTION_INFO_V1(kavrin_agg_deserialfn);
PG_FUNCTION_INFO_V1(kavrin_date_number);
PG_FUNCTION_INFO_V1(kavrin_time_number);
}

#include "mv_convert.h"
#include "mv_edit.h"
#include "mv_locate.h"
#include "mv_notation.h"

namespace {

const Bytes kEmpty{"", 0};

// What a result is: a bytea record, a text record made of text, or a text
// record made with bytea parts (as a driver sends bytes).
enum class Made { bytea, text, textOfBytes };

// Marks are bytes 0xFC to 0xFE: valid in every single-byte encoding, but in a
// multibyte one (UTF8) they, or a part cut out of a character, make invalid
// text, which the column would then hold. The server's own error refuses it.
// In a single-byte encoding text from text stays valid, so nothing is read;
// bytes are checked as the extractors check text (in SQL_ASCII a zero byte
// is the only invalid one).
void checkTextResult(const varlena *result, Made made)
{
    if (made == Made::textOfBytes || (made == Made::text && pg_database_encoding_max_length() > 1))
        pg_verifymbstr(VARDATA_ANY(result), VARSIZE_ANY_EXHDR(result), false);
}

// Declared not strict: a NULL record is an empty record and a NULL part an
// empty part, so that an UPDATE never turns a record into NULL; a NULL
// number names no position and is an error.
Datum editRecord(FunctionCallInfo fcinfo, MvEditKind kind, const char *function, Made made)
{
    static const char *const kNumberNames[3] = {"field", "value", "subvalue"};
    int32 numbers[3];
    for (int i = 0; i < 3; ++i) {
        if (PG_ARGISNULL(i + 1))
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("the %s number of %s must not be NULL", kNumberNames[i], function),
                            errhint("0 takes the whole of the part above.")));
        numbers[i] = PG_GETARG_INT32(i + 1);
    }
    const Bytes record = PG_ARGISNULL(0) ? kEmpty : argumentBytes(fcinfo, 0);
    const Bytes part = kind == MvEditKind::remove || PG_ARGISNULL(4) ? kEmpty : argumentBytes(fcinfo, 4);

    const MvEdit edit = mvPlanEdit(kind, record.data, record.length, numbers[0], numbers[1], numbers[2], part.length);
    varlena *result = allocateResult(edit.length, function);
    mvWriteEdit(edit, record.data, record.length, part.data, part.length, VARDATA(result));
    checkTextResult(result, made);
    PG_RETURN_POINTER(result);
}

// The parts of a text[] or bytea[] joined with field marks, a NULL part as an
// empty field; a NULL array, like an empty one, gives the empty record.
Datum joinParts(FunctionCallInfo fcinfo, const char *function, Made made)
{
    if (PG_ARGISNULL(0))
        return varlenaFrom(kEmpty);
    ArrayType *array = PG_GETARG_ARRAYTYPE_P(0);
    Datum *parts;
    bool *nulls;
    int count;
    // text and bytea: variable length, by reference, int-aligned.
    deconstruct_array(array, ARR_ELEMTYPE(array), -1, false, TYPALIGN_INT, &parts, &nulls, &count);

    int64 length = count > 0 ? count - 1 : 0;
    for (int i = 0; i < count; ++i) {
        if (nulls[i])
            continue;
        parts[i] = PointerGetDatum(PG_DETOAST_DATUM_PACKED(parts[i]));
        length += VARSIZE_ANY_EXHDR(DatumGetPointer(parts[i]));
    }
    varlena *result = allocateResult(length, function);
    char *out = VARDATA(result);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            *out++ = static_cast<char>(kFieldMark);
        if (nulls[i])
            continue;
        const varlena *part = reinterpret_cast<const varlena *>(DatumGetPointer(parts[i]));
        memcpy(out, VARDATA_ANY(part), VARSIZE_ANY_EXHDR(part));
        out += VARSIZE_ANY_EXHDR(part);
    }
    checkTextResult(result, made);
    PG_RETURN_POINTER(result);
}

} // namespace

extern "C" Datum kavrin_replace(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::replace, "kavrin_replace", Made::text);
}

extern "C" Datum kavrin_replace_bytea(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::replace, "kavrin_replace", Made::bytea);
}

extern "C" Datum kavrin_replace_text_bytea(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::replace, "kavrin_replace", Made::textOfBytes);
}

extern "C" Datum kavrin_insert(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::insert, "kavrin_insert", Made::text);
}

extern "C" Datum kavrin_insert_bytea(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::insert, "kavrin_insert", Made::bytea);
}

extern "C" Datum kavrin_insert_text_bytea(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::insert, "kavrin_insert", Made::textOfBytes);
}

extern "C" Datum kavrin_delete(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::remove, "kavrin_delete", Made::text);
}

extern "C" Datum kavrin_delete_bytea(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::remove, "kavrin_delete", Made::bytea);
}

extern "C" Datum kavrin_record(PG_FUNCTION_ARGS)
{
    return joinParts(fcinfo, "kavrin_record", Made::text);
}

extern "C" Datum kavrin_record_bytea(PG_FUNCTION_ARGS)
{
    return joinParts(fcinfo, "kavrin_record", Made::bytea);
}

// A text record from bytea parts: the record a driver sends as bytes, whole
// (one part) or in fields.
extern "C" Datum kavrin_record_text(PG_FUNCTION_ARGS)
{
    return joinParts(fcinfo, "kavrin_record_text", Made::textOfBytes);
}

// kavrin_agg. The state is a buffer in the aggregate's memory context that
// holds every part so far, each behind the mark of its row's level; the final
// function drops the first mark. So two states join by concatenation, which
// makes partial (parallel) aggregation sound: without ORDER BY the order of
// the rows is unspecified anyway, and with ORDER BY the server never
// aggregates in parts.

namespace {

MemoryContext aggregateContext(FunctionCallInfo fcinfo, const char *function)
{
    MemoryContext context;
    if (!AggCheckCallContext(fcinfo, &context))
        elog(ERROR, "%s called outside an aggregate", function);
    return context;
}

StringInfo newState(MemoryContext context)
{
    const MemoryContext previous = MemoryContextSwitchTo(context);
    StringInfo state = makeStringInfo();
    MemoryContextSwitchTo(previous);
    return state;
}

unsigned char markOfLevel(FunctionCallInfo fcinfo)
{
    // kavrin_agg(part) joins values.
    if (PG_NARGS() < 3)
        return kValueMark;
    if (PG_ARGISNULL(2))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("the level of kavrin_agg must not be NULL"),
                        errhint("1 joins fields, 2 values, 3 subvalues.")));
    switch (PG_GETARG_INT32(2)) {
    case 1:
        return kFieldMark;
    case 2:
        return kValueMark;
    case 3:
        return kSubvalueMark;
    }
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("the level of kavrin_agg must be 1, 2 or 3, not %d", PG_GETARG_INT32(2)),
                    errhint("1 joins fields, 2 values, 3 subvalues.")));
    return 0;
}

// The state's parts without the first mark; NULL for no rows.
Datum finalResult(FunctionCallInfo fcinfo, bool text)
{
    aggregateContext(fcinfo, "kavrin_agg_finalfn");
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    const StringInfo state = reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
    varlena *result = allocateResult(state->len - 1, "kavrin_agg");
    memcpy(VARDATA(result), state->data + 1, state->len - 1);
    checkTextResult(result, text ? Made::text : Made::bytea);
    PG_RETURN_POINTER(result);
}

} // namespace

// (state, part text|bytea[, level]); declared not strict: a NULL part is an
// empty part, and the first row makes the state.
extern "C" Datum kavrin_agg_transfn(PG_FUNCTION_ARGS)
{
    const MemoryContext context = aggregateContext(fcinfo, "kavrin_agg_transfn");
    const unsigned char mark = markOfLevel(fcinfo);
    StringInfo state = PG_ARGISNULL(0) ? newState(context) : reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
    // The buffer was made in the aggregate's context and grows there.
    appendStringInfoChar(state, static_cast<char>(mark));
    if (!PG_ARGISNULL(1)) {
        const Bytes part = argumentBytes(fcinfo, 1);
        appendBinaryStringInfo(state, part.data, part.length);
    }
    PG_RETURN_POINTER(state);
}

extern "C" Datum kavrin_agg_finalfn(PG_FUNCTION_ARGS)
{
    return finalResult(fcinfo, true);
}

extern "C" Datum kavrin_agg_bytea_finalfn(PG_FUNCTION_ARGS)
{
    return finalResult(fcinfo, false);
}

// Declared not strict. The second state may live in a shorter context (a
// deserialized one does), so its bytes are copied into the first.
extern "C" Datum kavrin_agg_combinefn(PG_FUNCTION_ARGS)
{
    const MemoryContext context = aggregateContext(fcinfo, "kavrin_agg_combinefn");
    StringInfo first = PG_ARGISNULL(0) ? nullptr : reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
    const StringInfo second = PG_ARGISNULL(1) ? nullptr : reinterpret_cast<StringInfo>(PG_GETARG_POINTER(1));
    if (second == nullptr) {
        if (first == nullptr)
            PG_RETURN_NULL();
        PG_RETURN_POINTER(first);
    }
    if (first == nullptr)
        first = newState(context);
    appendBinaryStringInfo(first, second->data, second->len);
    PG_RETURN_POINTER(first);
}

// Declared strict: a state as bytea and back, for parallel workers.
extern "C" Datum kavrin_agg_serialfn(PG_FUNCTION_ARGS)
{
    aggregateContext(fcinfo, "kavrin_agg_serialfn");
    const StringInfo state = reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
    return varlenaFrom(Bytes{state->data, state->len});
}

extern "C" Datum kavrin_agg_deserialfn(PG_FUNCTION_ARGS)
{
    aggregateContext(fcinfo, "kavrin_agg_deserialfn");
    const Bytes bytes = argumentBytes(fcinfo, 0);
    StringInfo state = makeStringInfo();
    appendBinaryStringInfo(state, bytes.data, bytes.length);
    PG_RETURN_POINTER(state);
}

// Declared strict. The day number of a date: day 0 is 1967-12-31. Every
// finite date has one, and the date extractor reads it back.
extern "C" Datum kavrin_date_number(PG_FUNCTION_ARGS)
{
    const DateADT date = PG_GETARG_DATEADT(0);
    if (DATE_NOT_FINITE(date))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("date out of range"),
                        errdetail("An infinite date has no day number.")));
    PG_RETURN_INT32(static_cast<int32>(date + kDayOffset));
}

// Declared strict. The whole seconds of an interval, which the time
// extractor reads back.
extern "C" Datum kavrin_time_number(PG_FUNCTION_ARGS)
{
    const Interval *interval = PG_GETARG_INTERVAL_P(0);
    int32 seconds;
    if (!mvSecondsOfInterval(interval->time, interval->day, interval->month, &seconds))
        ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE), errmsg("integer out of range"),
                        errdetail("The interval holds more seconds than an integer.")));
    PG_RETURN_INT32(seconds);
}
