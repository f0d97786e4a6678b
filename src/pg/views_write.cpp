// kavrin_write: typed values written into a record at their positions, the
// inverse of kavrin_to_record's reading. The rules of a view made by
// kavrin_create_view call it with the view's old and new row; every part
// that no changed column covers stays byte for byte.
//
// Arguments: the record, the positions, the column names (for errors), one
// flag per column saying whether it is written (a NULL flag, or a NULL array
// of flags: when its value's written form differs from what the record
// holds at its position read as the column's type), then the columns'
// values (VARIADIC "any"). What does not depend on the row (the positions,
// their record order, each column's conversion) is worked out once per
// query.
//
// A value is written in one form whatever the session's settings: types
// whose output depends on DateStyle, IntervalStyle, TimeZone,
// extra_float_digits or bytea_output are written under fixed ones (ISO, UTC,
// the shortest exact float), so that a later read gives back the value.

#include "records/locate.h"
#include "records/marks.h"
#include "records/notation.h"
#include "records/positions.h"
#include "records/write.h"

#include "convert.h"
#include "frame.h"
#include "notation.h"
#include "parts_write.h"
#include "views_columns.h"

extern "C" {
#include "catalog/pg_type.h"
#include "datatype/timestamp.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "nodes/nodeFuncs.h"
#if PG_VERSION_NUM >= 160000
#include "nodes/miscnodes.h"
#endif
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

struct WritePlan {
    MemoryContext context;
    ArrayType *positionsGiven; // a copy, to notice positions that change from call to call
    int32 count;
    WriteColumn *columns;
    int32 *order;    // the columns in record order
    bool fixedSettings; // some column's output depends on the session's settings
    // Reused from row to row.
    MvWrite *writes; // the changed columns' parts
    int32 *written;  // their columns
    Bytes *parts;    // each column's new part, once made
    bool *made;
};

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

// The type modifier of value argument `argument` as the call's expression
// gives it (a view's numeric(10,2) column), or -1.
int32 valueTypmod(FunctionCallInfo fcinfo, int argument)
{
    const Node *expression = fcinfo->flinfo->fn_expr;
    if (expression == nullptr || !IsA(expression, FuncExpr))
        return -1;
    const List *args = reinterpret_cast<const FuncExpr *>(expression)->args;
    if (argument >= list_length(args))
        return -1;
    return exprTypmod(static_cast<const Node *>(list_nth(args, argument)));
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
        const ConvertedPosition read =
            readConvertedPosition(VARDATA_ANY(written), static_cast<int32>(VARSIZE_ANY_EXHDR(written)));
        positions[i] = read.position;
        const Oid type = get_fn_expr_argtype(fcinfo->flinfo, kFirstValue + i);
        if (!OidIsValid(type))
            ereport(ERROR, (errcode(ERRCODE_INDETERMINATE_DATATYPE),
                            errmsg("could not determine the type of value %d of kavrin_write", i + 1)));
        makeWriteColumn(type, valueTypmod(fcinfo, kFirstValue + i), positions[i], context, &plan->columns[i]);
        if (read.converted)
            convertWriteColumn(&plan->columns[i], read.conversion);
        plan->fixedSettings = plan->fixedSettings || plan->columns[i].rule.settingsDependent;
    }
    plan->order = static_cast<int32 *>(palloc(sizeof(int32) * (count + 1)));
    mvPositionOrder(positions, count, plan->order);
    plan->writes = static_cast<MvWrite *>(palloc(sizeof(MvWrite) * (count + 1)));
    plan->written = static_cast<int32 *>(palloc(sizeof(int32) * (count + 1)));
    plan->parts = static_cast<Bytes *>(palloc(sizeof(Bytes) * (count + 1)));
    plan->made = static_cast<bool *>(palloc(sizeof(bool) * (count + 1)));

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

const char *nameOfArgument(const void *owner, int32 column)
{
    return columnName(static_cast<FunctionCallInfo>(const_cast<void *>(owner)), column);
}

// The value's written form before any conversion.
Bytes writtenForm(FunctionCallInfo fcinfo, const WriteColumn &column, int32 i, bool byteaRecord)
{
    const int argument = kFirstValue + i;
    const Subject subject{nameOfArgument, fcinfo, i, 0};
    return valuePart(column, PG_GETARG_DATUM(argument), PG_ARGISNULL(argument), byteaRecord, subject);
}

Bytes columnPart(FunctionCallInfo fcinfo, const WriteColumn &column, int32 i, bool byteaRecord)
{
    const Subject subject{nameOfArgument, fcinfo, i, 0};
    return storedThrough(column, writtenForm(fcinfo, column, i, byteaRecord), subject);
}

// ---- The write --------------------------------------------------------------

// Column i's new part, made once a row.
Bytes newPart(FunctionCallInfo fcinfo, WritePlan *plan, int32 i, bool byteaRecord)
{
    if (!plan->made[i]) {
        plan->parts[i] = columnPart(fcinfo, plan->columns[i], i, byteaRecord);
        plan->made[i] = true;
    }
    return plan->parts[i];
}

bool sameBytes(Bytes a, Bytes b)
{
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// A non-empty scalar part read as the rule's type and written back: the form
// the value it holds is written in.
Bytes canonicalScalar(const PartRule &rule, Bytes part, bool byteaRecord, const Subject &subject)
{
    switch (rule.kind) {
    case PartKind::bytes:
        return part;
    case PartKind::date:
        return scalarPart(rule, dateFromPart(part), byteaRecord, subject);
    case PartKind::interval:
        return scalarPart(rule, intervalFromPart(part), byteaRecord, subject);
    case PartKind::timestamp:
        return scalarPart(rule, timestampFromPart(part), byteaRecord, subject);
    case PartKind::boolean:
    case PartKind::output:
        break;
    }
    char *text = pnstrdup(part.data, part.length);
#if PG_VERSION_NUM >= 160000
    // A part that does not read as the type holds no value of it: whatever is
    // set there is a change, which repairs it.
    ErrorSaveContext escontext{};
    escontext.type = T_ErrorSaveContext;
    Datum value;
    if (!InputFunctionCallSafe(const_cast<FmgrInfo *>(&rule.input), text, rule.ioparam, rule.typmod,
                               reinterpret_cast<Node *>(&escontext), &value))
        return Bytes{nullptr, -1};
#else
    const Datum value = InputFunctionCall(const_cast<FmgrInfo *>(&rule.input), text, rule.ioparam, rule.typmod);
#endif
    return scalarPart(rule, value, byteaRecord, subject);
}

// The part as the column writes the value it holds: each element of an
// array column in its canonical form, joined by the same mark. A length of
// -1: the part does not read as the column's type.
Bytes canonicalPart(const WriteColumn &column, Bytes part, bool byteaRecord, const Subject &subject)
{
    if (part.length == 0)
        return part;
    if (!column.array)
        return canonicalScalar(column.rule, part, byteaRecord, subject);
    StringInfoData joined;
    initStringInfo(&joined);
    int32 from = 0;
    for (int32 at = 0; at <= part.length; ++at) {
        if (at < part.length && static_cast<unsigned char>(part.data[at]) != column.elementMark)
            continue;
        if (at > from) {
            const Bytes element = canonicalScalar(column.rule, Bytes{part.data + from, at - from}, byteaRecord, subject);
            if (element.length < 0)
                return element;
            appendBinaryStringInfo(&joined, element.data, element.length);
        }
        if (at < part.length)
            appendStringInfoChar(&joined, static_cast<char>(column.elementMark));
        from = at + 1;
    }
    return Bytes{joined.data, joined.len};
}

// A converted column: the part's shown form read as the column's type and
// written again is the value it holds, compared with the new value's
// written form, so that a part stored otherwise than its conversion would
// store it ("001990" for 19.90 with decimal(2)) keeps its bytes until the
// value changes. A column whose conversion cannot be written back is
// refused only when its value would change.
bool convertedDiffers(FunctionCallInfo fcinfo, WritePlan *plan, int32 i, Bytes part, bool byteaRecord)
{
    const WriteColumn &column = plan->columns[i];
    const Subject subject{nameOfArgument, fcinfo, i, 0};
    const Bytes written = writtenForm(fcinfo, column, i, byteaRecord);
    if (part.length == 0 && written.length == 0)
        return false;
    if (part.length > 0) {
        const Bytes shown = convertShown(column.conversion, part, subjectText(subject));
        if (sameBytes(written, canonicalPart(column, shown, byteaRecord, subject)))
            return false;
    }
    (void)newPart(fcinfo, plan, i, byteaRecord); // refuses a column that cannot be written
    return true;
}

// Whether the rule compares values with parts as the extractors read them:
// text and bytea byte for byte, dates, intervals and timestamps as values.
bool readsAsValue(const PartRule &rule)
{
    return rule.kind == PartKind::bytes || rule.kind == PartKind::date || rule.kind == PartKind::interval ||
           rule.kind == PartKind::timestamp;
}

// A non-NULL value against a non-empty part, for such a rule.
bool valueDiffers(const PartRule &rule, Datum value, Bytes part)
{
    switch (rule.kind) {
    case PartKind::bytes: {
        varlena *bytes = PG_DETOAST_DATUM_PACKED(value);
        return !sameBytes(Bytes{VARDATA_ANY(bytes), static_cast<int32>(VARSIZE_ANY_EXHDR(bytes))}, part);
    }
    case PartKind::date:
        return DatumGetDateADT(dateFromPart(part)) != DatumGetDateADT(value);
    case PartKind::interval: {
        // Written as its seconds: '1 day' and '24 hours' are one part.
        const Interval *given = DatumGetIntervalP(value);
        const Interval *held = DatumGetIntervalP(intervalFromPart(part));
        int32 givenSeconds;
        int32 heldSeconds;
        if (!mvSecondsOfInterval(given->time, given->day, given->month, &givenSeconds) ||
            !mvSecondsOfInterval(held->time, held->day, held->month, &heldSeconds))
            return true;
        return givenSeconds != heldSeconds;
    }
    case PartKind::timestamp:
        return DatumGetTimestamp(timestampFromPart(part)) != DatumGetTimestamp(value);
    default:
        return true;
    }
}

// An array of such elements against a part of elements split by its mark
// (an empty element is NULL).
bool arrayDiffers(const WriteColumn &column, Datum value, Bytes part)
{
    ArrayType *array = DatumGetArrayTypeP(value);
    if (ARR_NDIM(array) > 1)
        return true;
    Datum *elements;
    bool *nulls;
    int count;
    deconstruct_array(array, column.elementType, column.elementLength, column.elementByValue, column.elementAlign,
                      &elements, &nulls, &count);
    int element = 0;
    int32 from = 0;
    for (int32 at = 0; at <= part.length; ++at) {
        if (at < part.length && static_cast<unsigned char>(part.data[at]) != column.elementMark)
            continue;
        if (element >= count)
            return true;
        const Bytes held{part.data + from, at - from};
        if (held.length == 0 || nulls[element]) {
            if ((held.length == 0) != nulls[element])
                return true;
        } else if (valueDiffers(column.rule, elements[element], held)) {
            return true;
        }
        ++element;
        from = at + 1;
    }
    return element != count;
}

// For a NULL flag: whether column i's value would change what the record
// holds at its position. A column of text, bytea, dates, intervals or
// timestamps (or an array of them) compares its value with what the
// extractors read there (an empty part is NULL, or an empty array); any
// other compares written
// forms: the new value's with the part's, and when they differ, with the
// part read as the column's type and written again, so that "007" stays for
// an unchanged 7 while 1.00 replaces 1.0.
bool differsFromRecord(FunctionCallInfo fcinfo, WritePlan *plan, int32 i, Bytes record, bool byteaRecord)
{
    const WriteColumn &column = plan->columns[i];
    int32 start;
    int32 length;
    mvLocate(record.data, record.length, column.position.field, column.position.value, column.position.subvalue, &start,
             &length);
    const Bytes part{record.data + start, length};
    const bool valueNull = PG_ARGISNULL(kFirstValue + i);
    if (column.converted == Converted::shown)
        return convertedDiffers(fcinfo, plan, i, part, byteaRecord);
    if (column.array) {
        // An empty part reads as an empty array, and NULL, '{}' and {NULL}
        // all write one.
        if (valueNull || part.length == 0)
            return valueNull ? part.length != 0 : newPart(fcinfo, plan, i, byteaRecord).length != 0;
        if (readsAsValue(column.rule))
            return arrayDiffers(column, PG_GETARG_DATUM(kFirstValue + i), part);
    } else {
        if (part.length == 0 || valueNull)
            return (part.length == 0) != valueNull;
        if (readsAsValue(column.rule))
            return valueDiffers(column.rule, PG_GETARG_DATUM(kFirstValue + i), part);
    }
    const Bytes written = newPart(fcinfo, plan, i, byteaRecord);
    if (sameBytes(written, part))
        return false;
    const Subject subject{nameOfArgument, fcinfo, i, 0};
    return !sameBytes(written, canonicalPart(column, part, byteaRecord, subject));
}

Datum writeRecord(FunctionCallInfo fcinfo, bool byteaRecord)
{
    WritePlan *plan = planFor(fcinfo);
    Datum *changed = nullptr;
    bool *changedNulls = nullptr;
    if (!PG_ARGISNULL(kChangedArgument)) {
        ArrayType *changedArray = arrayArgument(fcinfo, kChangedArgument, "changed");
        if (elementCount(changedArray) != plan->count)
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("number of changed flags (%d) does not match number of positions (%d)",
                                   elementCount(changedArray), plan->count)));
        int count;
        deconstruct_array(changedArray, BOOLOID, 1, true, TYPALIGN_CHAR, &changed, &changedNulls, &count);
    }

    const Bytes record = PG_ARGISNULL(0) ? Bytes{"", 0} : argumentBytes(fcinfo, 0);
    const int nestLevel = plan->fixedSettings ? NewGUCNestLevel() : -1;
    if (plan->fixedSettings)
        fixSettings();
    std::memset(plan->made, 0, sizeof(bool) * plan->count);

    // The changed columns in record order; two that overlap would write the
    // same bytes twice.
    int32 writes = 0;
    for (int32 k = 0; k < plan->count; ++k) {
        const int32 i = plan->order[k];
        const bool compared = changed == nullptr || changedNulls[i];
        if (compared ? !differsFromRecord(fcinfo, plan, i, record, byteaRecord) : !DatumGetBool(changed[i]))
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
    for (int32 w = 0; w < writes; ++w) {
        const int32 i = plan->written[w];
        const Bytes part = newPart(fcinfo, plan, i, byteaRecord);
        plan->writes[w] = MvWrite{plan->columns[i].position, part.data, part.length};
    }
    if (plan->fixedSettings)
        AtEOXact_GUC(true, nestLevel);
    if (writes == 0) {
        if (PG_ARGISNULL(0))
            PG_RETURN_NULL();
        PG_RETURN_DATUM(PG_GETARG_DATUM(0));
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
