// kavrin_write: typed values written into a record at their positions, the
// inverse of kavrin_to_record's reading. The rules of a view made by
// kavrin_create_view call it with the view's old and new row; every part
// that no changed column covers stays byte for byte.
//
// Arguments: the record, the positions, the column names (for errors), one
// flag per column saying whether it is written (NULL: when its value differs
// from what the record reads, for text, date, interval and timestamp
// columns), then the columns' values (VARIADIC "any"). What does not depend
// on the row (the positions, their record order, each column's conversion)
// is worked out once per query.

#include "records/locate.h"
#include "records/marks.h"
#include "records/notation.h"
#include "records/positions.h"
#include "records/write.h"

#include "frame.h"
#include "notation.h"
#include "views_columns.h"

extern "C" {
#include "catalog/pg_type.h"
#include "datatype/timestamp.h"
#include "mb/pg_wchar.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/fmgrprotos.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"

PG_FUNCTION_INFO_V1(kavrin_write);
PG_FUNCTION_INFO_V1(kavrin_write_bytea);
}

#include <cstring>

namespace {

constexpr int kPositionsArgument = 1;
constexpr int kNamesArgument = 2;
constexpr int kChangedArgument = 3;
constexpr int kFirstValue = 4;

// How a non-NULL value becomes the bytes of its part.
enum class PartKind { bytes, date, interval, timestamp, boolean, output };

struct PartRule {
    PartKind kind;
    bool bytea;      // bytes of a bytea value, to be checked as text in a text record
    FmgrInfo output; // PartKind::output
};

struct WriteColumn {
    MvPosition position; // canonical
    int depth;
    bool array;
    bool comparable; // text, date, interval or timestamp: compared with the record for a NULL flag
    PartRule rule;   // the column's, or for an array its elements'
    Oid elementType;
    int16 elementLength;
    bool elementByValue;
    char elementAlign;
    unsigned char elementMark;
};

struct WritePlan {
    MemoryContext context;
    ArrayType *positionsGiven; // a copy, to notice positions that change from call to call
    int32 count;
    WriteColumn *columns;
    int32 *order;    // the columns in record order
    MvWrite *writes; // reused from row to row: the changed columns' parts
    int32 *written;  // their columns
};

const char *const kMarkNames[3] = {"field", "value", "subvalue"};
const char *const kLevelNames[4] = {"record", "field", "value", "subvalue"};

const char *markName(unsigned char mark)
{
    return kMarkNames[kFieldMark - mark];
}

ArrayType *arrayArgument(FunctionCallInfo fcinfo, int argument, const char *what)
{
    if (PG_ARGISNULL(argument))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("%s of kavrin_write must not be NULL", what)));
    ArrayType *array = PG_GETARG_ARRAYTYPE_P(argument);
    if (ARR_NDIM(array) > 1)
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("%s of kavrin_write must be a one-dimensional array", what)));
    return array;
}

int32 elementCount(ArrayType *array)
{
    return ARR_NDIM(array) == 0 ? 0 : ARR_DIMS(array)[0];
}

// The name of column i, for an error: read only then.
const char *columnName(FunctionCallInfo fcinfo, int32 i)
{
    ArrayType *names = arrayArgument(fcinfo, kNamesArgument, "names");
    Datum *texts;
    bool *nulls;
    int count;
    deconstruct_array(names, TEXTOID, -1, false, TYPALIGN_INT, &texts, &nulls, &count);
    if (i >= count || nulls[i])
        return psprintf("%d", i + 1);
    return text_to_cstring(DatumGetTextPP(texts[i]));
}

// ---- The plan ---------------------------------------------------------------

void makePartRule(Oid type, MemoryContext context, PartRule *rule)
{
    std::memset(rule, 0, sizeof *rule);
    // A domain is written as its base type: its value met its constraints.
    switch (getBaseType(type)) {
    case TEXTOID:
        rule->kind = PartKind::bytes;
        break;
    case BYTEAOID:
        rule->kind = PartKind::bytes;
        rule->bytea = true;
        break;
    case DATEOID:
        rule->kind = PartKind::date;
        break;
    case INTERVALOID:
        rule->kind = PartKind::interval;
        break;
    case TIMESTAMPOID:
        rule->kind = PartKind::timestamp;
        break;
    case BOOLOID:
        rule->kind = PartKind::boolean;
        break;
    default: {
        rule->kind = PartKind::output;
        Oid output;
        bool varlena;
        getTypeOutputInfo(type, &output, &varlena);
        fmgr_info_cxt(output, &rule->output, context);
        break;
    }
    }
}

void makeColumn(Oid type, MvPosition position, MemoryContext context, WriteColumn *column)
{
    std::memset(column, 0, sizeof *column);
    column->position = position;
    column->depth = mvPositionDepth(position);
    const Oid base = getBaseType(type);
    const Oid element = get_element_type(base);
    // A true array type, not one of the fixed vectors that share its form.
    if (OidIsValid(element) && get_array_type(element) == base) {
        column->array = true;
        column->elementType = element;
        get_typlenbyvalalign(element, &column->elementLength, &column->elementByValue, &column->elementAlign);
        column->elementMark = mvElementMark(position);
        makePartRule(element, context, &column->rule);
        return;
    }
    makePartRule(type, context, &column->rule);
    column->comparable = (column->rule.kind == PartKind::bytes && !column->rule.bytea) ||
                         column->rule.kind == PartKind::date || column->rule.kind == PartKind::interval ||
                         column->rule.kind == PartKind::timestamp;
}

WritePlan *makePlan(FunctionCallInfo fcinfo, ArrayType *given)
{
    MemoryContext context = AllocSetContextCreate(fcinfo->flinfo->fn_mcxt, "zorovudi writes", ALLOCSET_SMALL_SIZES);
    MemoryContext previous = MemoryContextSwitchTo(context);

    WritePlan *plan = static_cast<WritePlan *>(palloc0(sizeof(WritePlan)));
    plan->context = context;
    plan->positionsGiven = static_cast<ArrayType *>(palloc(VARSIZE(given)));
    std::memcpy(plan->positionsGiven, given, VARSIZE(given));

    Datum *texts;
    bool *nulls;
    int count;
    deconstruct_array(given, TEXTOID, -1, false, TYPALIGN_INT, &texts, &nulls, &count);
    const int values = PG_NARGS() - kFirstValue;
    if (count != values)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("number of positions (%d) does not match number of values (%d)", count, values)));
    if (elementCount(arrayArgument(fcinfo, kNamesArgument, "names")) != count)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("number of names does not match number of positions (%d)", count)));
    plan->count = count;
    plan->columns = static_cast<WriteColumn *>(palloc(sizeof(WriteColumn) * (count + 1)));
    MvPosition *positions = static_cast<MvPosition *>(palloc(sizeof(MvPosition) * (count + 1)));
    for (int i = 0; i < count; ++i) {
        if (nulls[i])
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("position %d of kavrin_write is NULL", i + 1)));
        text *written = DatumGetTextPP(texts[i]);
        MvPosition position;
        if (!mvParsePosition(VARDATA_ANY(written), static_cast<int32>(VARSIZE_ANY_EXHDR(written)), &position))
            ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                            errmsg("invalid position \"%s\"", text_to_cstring(written)),
                            errdetail("A position is F, F.V or F.V.S: one to three dot-separated integers "
                                      "from 0 to 2147483647.")));
        positions[i] = mvCanonicalPosition(position);
        const Oid type = get_fn_expr_argtype(fcinfo->flinfo, kFirstValue + i);
        if (!OidIsValid(type))
            ereport(ERROR, (errcode(ERRCODE_INDETERMINATE_DATATYPE),
                            errmsg("could not determine the type of value %d of kavrin_write", i + 1)));
        makeColumn(type, positions[i], context, &plan->columns[i]);
    }
    plan->order = static_cast<int32 *>(palloc(sizeof(int32) * (count + 1)));
    mvPositionOrder(positions, count, plan->order);
    plan->writes = static_cast<MvWrite *>(palloc(sizeof(MvWrite) * (count + 1)));
    plan->written = static_cast<int32 *>(palloc(sizeof(int32) * (count + 1)));

    MemoryContextSwitchTo(previous);
    return plan;
}

WritePlan *planFor(FunctionCallInfo fcinfo)
{
    ArrayType *given = arrayArgument(fcinfo, kPositionsArgument, "positions");
    WritePlan *plan = static_cast<WritePlan *>(fcinfo->flinfo->fn_extra);
    if (plan != nullptr && VARSIZE(plan->positionsGiven) == VARSIZE(given) &&
        std::memcmp(plan->positionsGiven, given, VARSIZE(given)) == 0)
        return plan;
    WritePlan *made = makePlan(fcinfo, given);
    if (plan != nullptr)
        MemoryContextDelete(plan->context);
    fcinfo->flinfo->fn_extra = made;
    return made;
}

// ---- Values as parts --------------------------------------------------------

// What an error names: column `column`, or element `element` (from 1) of it;
// the name is read only when an error is raised.
struct Subject {
    FunctionCallInfo fcinfo;
    int32 column;
    int element;
};

const char *subjectText(const Subject &subject)
{
    const char *name = columnName(subject.fcinfo, subject.column);
    if (subject.element > 0)
        return psprintf("element %d of column \"%s\"", subject.element, name);
    return psprintf("column \"%s\"", name);
}

Bytes textBytes(const char *text)
{
    return Bytes{text, static_cast<int32>(std::strlen(text))};
}

Bytes numberBytes(int32 number)
{
    char *text = static_cast<char *>(palloc(12));
    return Bytes{text, mvFormatInt32(number, text)};
}

// A non-NULL scalar as the bytes of its part.
Bytes scalarPart(const PartRule &rule, Datum value, bool byteaRecord, const Subject &subject)
{
    switch (rule.kind) {
    case PartKind::bytes: {
        varlena *bytes = PG_DETOAST_DATUM_PACKED(value);
        const Bytes part{VARDATA_ANY(bytes), static_cast<int32>(VARSIZE_ANY_EXHDR(bytes))};
        // Bytes in a text record must be text of the database encoding.
        if (rule.bytea && !byteaRecord)
            pg_verifymbstr(part.data, part.length, false);
        return part;
    }
    case PartKind::date: {
        const DateADT date = DatumGetDateADT(value);
        if (DATE_NOT_FINITE(date))
            ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                            errmsg("date out of range for %s", subjectText(subject)),
                            errdetail("An infinite date has no day number.")));
        return numberBytes(static_cast<int32>(date + kDayOffset));
    }
    case PartKind::interval: {
        const Interval *interval = DatumGetIntervalP(value);
        int32 seconds;
        if (!mvSecondsOfInterval(interval->time, interval->day, interval->month, &seconds))
            ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                            errmsg("integer out of range for %s", subjectText(subject)),
                            errdetail("The interval holds more seconds than an integer.")));
        return numberBytes(seconds);
    }
    case PartKind::timestamp: {
        const Timestamp timestamp = DatumGetTimestamp(value);
        int32 day;
        if (TIMESTAMP_NOT_FINITE(timestamp))
            ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                            errmsg("timestamp out of range for %s", subjectText(subject)),
                            errdetail("An infinite timestamp has no day number.")));
        if (!mvDayOfTimestamp(timestamp, &day))
            ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                            errmsg("timestamp for %s is not at midnight", subjectText(subject)),
                            errdetail("The application's date-time number is read back as midnight of its day, "
                                      "so no other time of day can be written.")));
        return numberBytes(day);
    }
    case PartKind::boolean:
        return textBytes(DatumGetBool(value) ? "1" : "0");
    case PartKind::output:
        return textBytes(OutputFunctionCall(const_cast<FmgrInfo *>(&rule.output), value));
    }
    return Bytes{"", 0};
}

void refuseMark(const Bytes &part, int32 at, int depth, MvPosition position, const Subject &subject)
{
    static const char *const kHeld[4] = {"", "value and subvalue marks only", "subvalue marks only", "no marks"};
    const unsigned char mark = static_cast<unsigned char>(part.data[at]);
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("%s holds a %s mark", subjectText(subject), markName(mark)),
                    errdetail("Byte %d of it is 0x%02X; a %s (position %s) holds %s.", at + 1, mark, kLevelNames[depth],
                              positionText(position), kHeld[depth])));
}

// An array's elements joined by the mark one level below its position, each
// held to the marks its own level may hold; a NULL element is an empty part.
Bytes arrayPart(const WriteColumn &column, Datum value, bool byteaRecord, const Subject &subject)
{
    ArrayType *array = DatumGetArrayTypeP(value);
    if (ARR_NDIM(array) > 1)
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("array for %s must be one-dimensional", subjectText(subject)),
                        errdetail("It has %d dimensions; a position holds a list of parts.", ARR_NDIM(array))));
    Datum *elements;
    bool *nulls;
    int count;
    deconstruct_array(array, column.elementType, column.elementLength, column.elementByValue, column.elementAlign,
                      &elements, &nulls, &count);
    if (column.depth == 3 && count > 1)
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("array for %s has %d elements, but a subvalue holds one", subjectText(subject), count),
                        errdetail("Its position %s is a subvalue.", positionText(column.position))));
    const int elementDepth = column.depth < 3 ? column.depth + 1 : 3;
    Bytes *parts = static_cast<Bytes *>(palloc(sizeof(Bytes) * (count + 1)));
    int64 length = count > 1 ? count - 1 : 0;
    for (int i = 0; i < count; ++i) {
        parts[i] = Bytes{"", 0};
        if (nulls[i])
            continue;
        const Subject element{subject.fcinfo, subject.column, i + 1};
        parts[i] = scalarPart(column.rule, elements[i], byteaRecord, element);
        const int32 at = mvFindMarkAtOrAbove(parts[i].data, parts[i].length, elementDepth);
        if (at >= 0)
            refuseMark(parts[i], at, elementDepth, column.position, element);
        length += parts[i].length;
    }
    varlena *joined = allocateResult(length, "kavrin_write");
    char *out = VARDATA(joined);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            *out++ = static_cast<char>(column.elementMark);
        std::memcpy(out, parts[i].data, parts[i].length);
        out += parts[i].length;
    }
    return Bytes{VARDATA(joined), static_cast<int32>(length)};
}

Bytes columnPart(FunctionCallInfo fcinfo, const WriteColumn &column, int32 i, bool byteaRecord)
{
    const int argument = kFirstValue + i;
    if (PG_ARGISNULL(argument))
        return Bytes{"", 0};
    const Subject subject{fcinfo, i, 0};
    if (column.array)
        return arrayPart(column, PG_GETARG_DATUM(argument), byteaRecord, subject);
    const Bytes part = scalarPart(column.rule, PG_GETARG_DATUM(argument), byteaRecord, subject);
    const int32 at = mvFindMarkAtOrAbove(part.data, part.length, column.depth);
    if (at >= 0)
        refuseMark(part, at, column.depth, column.position, subject);
    return part;
}

// ---- The write --------------------------------------------------------------

// For a NULL flag: whether column i's value differs from what the record
// reads at its position, as the extractors read a text, date, interval or
// timestamp part (an empty part is NULL). A view's rules pass such a flag
// for the columns that are extractors, so that the old value is not read
// twice more for the comparison. Any other column counts as changed.
bool differsFromRecord(FunctionCallInfo fcinfo, const WriteColumn &column, int32 i, Bytes record)
{
    if (!column.comparable)
        return true;
    int32 start;
    int32 length;
    mvLocate(record.data, record.length, column.position.field, column.position.value, column.position.subvalue, &start,
             &length);
    const Bytes part{record.data + start, length};
    const bool valueNull = PG_ARGISNULL(kFirstValue + i);
    if (part.length == 0 || valueNull)
        return (part.length == 0) != valueNull;
    const Datum value = PG_GETARG_DATUM(kFirstValue + i);
    switch (column.rule.kind) {
    case PartKind::bytes: {
        varlena *text = PG_DETOAST_DATUM_PACKED(value);
        return static_cast<int32>(VARSIZE_ANY_EXHDR(text)) != part.length ||
               std::memcmp(VARDATA_ANY(text), part.data, part.length) != 0;
    }
    case PartKind::date:
        return DatumGetDateADT(dateFromPart(part)) != DatumGetDateADT(value);
    case PartKind::interval:
        return !DatumGetBool(DirectFunctionCall2(interval_eq, intervalFromPart(part), value));
    case PartKind::timestamp:
        return DatumGetTimestamp(timestampFromPart(part)) != DatumGetTimestamp(value);
    default:
        return true;
    }
}

Datum writeRecord(FunctionCallInfo fcinfo, bool byteaRecord)
{
    WritePlan *plan = planFor(fcinfo);
    ArrayType *changedArray = arrayArgument(fcinfo, kChangedArgument, "changed");
    if (elementCount(changedArray) != plan->count)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("number of changed flags (%d) does not match number of positions (%d)",
                               elementCount(changedArray), plan->count)));
    Datum *changed;
    bool *changedNulls;
    int count;
    deconstruct_array(changedArray, BOOLOID, 1, true, TYPALIGN_CHAR, &changed, &changedNulls, &count);

    const Bytes record = PG_ARGISNULL(0) ? Bytes{"", 0} : argumentBytes(fcinfo, 0);

    // The changed columns in record order; two that overlap would write the
    // same bytes twice.
    int32 writes = 0;
    for (int32 k = 0; k < plan->count; ++k) {
        const int32 i = plan->order[k];
        if (changedNulls[i] ? !differsFromRecord(fcinfo, plan->columns[i], i, record) : !DatumGetBool(changed[i]))
            continue;
        if (writes > 0) {
            const int32 before = plan->written[writes - 1];
            if (mvPositionsOverlap(plan->columns[before].position, plan->columns[i].position))
                ereport(ERROR, (errcode(ERRCODE_CARDINALITY_VIOLATION),
                                errmsg("columns \"%s\" and \"%s\" write overlapping parts", columnName(fcinfo, before),
                                       columnName(fcinfo, i)),
                                errdetail("Position %s holds position %s, and both columns were changed.",
                                          positionText(plan->columns[before].position),
                                          positionText(plan->columns[i].position)),
                                errhint("Change only one of them in a statement.")));
        }
        plan->written[writes++] = i;
    }
    if (writes == 0) {
        if (PG_ARGISNULL(0))
            PG_RETURN_NULL();
        PG_RETURN_DATUM(PG_GETARG_DATUM(0));
    }
    for (int32 w = 0; w < writes; ++w) {
        const int32 i = plan->written[w];
        const Bytes part = columnPart(fcinfo, plan->columns[i], i, byteaRecord);
        plan->writes[w] = MvWrite{plan->columns[i].position, part.data, part.length};
    }

    const MvWritesPlan planned = mvPlanWrites(record.data, record.length, plan->writes, writes);
    if (planned.unchanged && !PG_ARGISNULL(0))
        PG_RETURN_DATUM(PG_GETARG_DATUM(0));
    varlena *result = allocateResult(planned.length, "kavrin_write");
    mvApplyWrites(planned, record.data, record.length, plan->writes, writes, VARDATA(result));
    if (!byteaRecord)
        checkTextResult(result, Made::text);
    PG_RETURN_POINTER(result);
}

} // namespace

// Not strict: a NULL record is an empty record, a NULL value an empty part.
extern "C" Datum kavrin_write(PG_FUNCTION_ARGS)
{
    return writeRecord(fcinfo, false);
}

extern "C" Datum kavrin_write_bytea(PG_FUNCTION_ARGS)
{
    return writeRecord(fcinfo, true);
}
