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

// How a non-NULL value becomes the bytes of its part.
enum class PartKind { bytes, date, interval, timestamp, boolean, output };

struct PartRule {
    PartKind kind;
    bool bytea;      // bytes of a bytea value, to be checked as text in a text record
    FmgrInfo output; // PartKind::output
    // PartKind::output and boolean: how a part is read back, to tell a part
    // that holds the same value in another form ("007" for 7) from a change.
    FmgrInfo input;
    Oid ioparam;
    int32 typmod;
    bool settingsDependent; // its output depends on the session's settings
};

// A column's conversion, when its position carries one ('9 decimal(2)'): the
// value's written form is its shown form, stored through the conversion. A
// date or timestamp with a date conversion, and an interval with a time
// conversion, are written as their number, as typed rows read them.
enum class Converted { no, shown, asNumber };

struct WriteColumn {
    MvPosition position; // canonical
    Converted converted;
    MvConversion conversion; // converted
    bool writable;           // not a conversion that keeps only some of the value
    int depth;
    bool array;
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
    bool fixedSettings; // some column's output depends on the session's settings
    // Reused from row to row.
    MvWrite *writes; // the changed columns' parts
    int32 *written;  // their columns
    Bytes *parts;    // each column's new part, once made
    bool *made;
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

// Types whose output is the same whatever the session's settings; any other
// (dates and times, floats, money, composites, ranges, types of extensions)
// is written under fixed settings.
bool outputIsFixed(Oid base)
{
    switch (base) {
    case INT2OID:
    case INT4OID:
    case INT8OID:
    case NUMERICOID:
    case OIDOID:
    case BOOLOID:
    case TEXTOID:
    case VARCHAROID:
    case BPCHAROID:
    case CHAROID:
    case NAMEOID:
    case UUIDOID:
    case JSONOID:
    case JSONBOID:
        return true;
    default:
        return false;
    }
}

void makePartRule(Oid type, int32 typmod, MemoryContext context, PartRule *rule)
{
    std::memset(rule, 0, sizeof *rule);
    // A domain is written as its base type: its value met its constraints.
    const Oid base = getBaseTypeAndTypmod(type, &typmod);
    switch (base) {
    case TEXTOID:
        rule->kind = PartKind::bytes;
        return;
    case BYTEAOID:
        rule->kind = PartKind::bytes;
        rule->bytea = true;
        return;
    case DATEOID:
        rule->kind = PartKind::date;
        return;
    case INTERVALOID:
        rule->kind = PartKind::interval;
        return;
    case TIMESTAMPOID:
        rule->kind = PartKind::timestamp;
        return;
    case BOOLOID:
        rule->kind = PartKind::boolean;
        break;
    default: {
        rule->kind = PartKind::output;
        Oid output;
        bool varlena;
        getTypeOutputInfo(base, &output, &varlena);
        fmgr_info_cxt(output, &rule->output, context);
        rule->settingsDependent = !outputIsFixed(base);
        break;
    }
    }
    Oid input;
    getTypeInputInfo(base, &input, &rule->ioparam);
    fmgr_info_cxt(input, &rule->input, context);
    rule->typmod = typmod;
}

void makeColumn(Oid type, int32 typmod, MvPosition position, MemoryContext context, WriteColumn *column)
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
        makePartRule(element, typmod, context, &column->rule);
        return;
    }
    makePartRule(type, typmod, context, &column->rule);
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
        makeColumn(type, valueTypmod(fcinfo, kFirstValue + i), positions[i], context, &plan->columns[i]);
        plan->columns[i].writable = true;
        if (read.converted) {
            WriteColumn *column = &plan->columns[i];
            column->conversion = read.conversion;
            column->writable = mvConversionWritable(read.conversion);
            const PartKind kind = column->rule.kind;
            const bool asNumber =
                (read.conversion.kind == MvConversionKind::date &&
                 (kind == PartKind::date || kind == PartKind::timestamp)) ||
                (read.conversion.kind == MvConversionKind::time && kind == PartKind::interval);
            column->converted = asNumber ? Converted::asNumber : Converted::shown;
        }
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

// A written form stored through the column's conversion (an array's element
// by element, between its marks).
Bytes storedThrough(const WriteColumn &column, Bytes written, const Subject &subject)
{
    if (column.converted != Converted::shown || written.length <= 0)
        return written;
    if (!column.writable)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("%s cannot be written", subjectText(subject)),
                        errdetail("Its conversion \"%s\" keeps only some of the stored value, so a shown value "
                                  "cannot be stored back.",
                                  conversionText(column.conversion)),
                        errhint("Write the other columns of the view; write this one on the table.")));
    return convertStored(column.conversion, written, subjectText(subject));
}

Bytes columnPart(FunctionCallInfo fcinfo, const WriteColumn &column, int32 i, bool byteaRecord)
{
    const int argument = kFirstValue + i;
    if (PG_ARGISNULL(argument))
        return Bytes{"", 0};
    const Subject subject{fcinfo, i, 0};
    if (column.array)
        return storedThrough(column, arrayPart(column, PG_GETARG_DATUM(argument), byteaRecord, subject), subject);
    const Bytes part = scalarPart(column.rule, PG_GETARG_DATUM(argument), byteaRecord, subject);
    const int32 at = mvFindMarkAtOrAbove(part.data, part.length, column.depth);
    if (at >= 0)
        refuseMark(part, at, column.depth, column.position, subject);
    return storedThrough(column, part, subject);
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

Datum columnValue(FunctionCallInfo fcinfo, int32 i)
{
    return PG_GETARG_DATUM(kFirstValue + i);
}

// A converted column: the part's shown form read as the column's type and
// written again is the value it holds, compared with the new value's
// written form, so that a part stored otherwise than its conversion would
// store it ("1990" for 19.90 with decimal(2) stays until the price changes)
// keeps its bytes. A column whose conversion cannot be written back is
// refused only when its value would change.
bool convertedDiffers(FunctionCallInfo fcinfo, WritePlan *plan, int32 i, Bytes part, bool byteaRecord)
{
    const WriteColumn &column = plan->columns[i];
    const Subject subject{fcinfo, i, 0};
    const bool valueNull = PG_ARGISNULL(kFirstValue + i);
    if (part.length == 0 || valueNull) {
        if (valueNull)
            return part.length != 0;
        const Bytes written = column.array ? arrayPart(column, columnValue(fcinfo, i), byteaRecord, subject)
                                           : scalarPart(column.rule, columnValue(fcinfo, i), byteaRecord, subject);
        if (written.length == 0)
            return false;
        (void)newPart(fcinfo, plan, i, byteaRecord); // refuses a column that cannot be written
        return true;
    }
    const Bytes shown = convertShown(column.conversion, part, subjectText(subject));
    const Bytes held = canonicalPart(column, shown, byteaRecord, subject);
    const Bytes written = column.array ? arrayPart(column, columnValue(fcinfo, i), byteaRecord, subject)
                                       : scalarPart(column.rule, columnValue(fcinfo, i), byteaRecord, subject);
    if (sameBytes(written, held))
        return false;
    (void)newPart(fcinfo, plan, i, byteaRecord); // refuses a column that cannot be written
    return true;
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
    const Subject subject{fcinfo, i, 0};
    return !sameBytes(written, canonicalPart(column, part, byteaRecord, subject));
}

// Settings under which every output function writes one form.
void fixSettings()
{
    static const char *const kSettings[][2] = {{"datestyle", "ISO, YMD"},
                                               {"intervalstyle", "postgres"},
                                               {"timezone", "UTC"},
                                               {"extra_float_digits", "1"},
                                               {"bytea_output", "hex"}};
    for (const auto &setting : kSettings)
        (void)set_config_option(setting[0], setting[1], PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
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
