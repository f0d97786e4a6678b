/*
 * Turns SQL values into the bytes of record parts, the reverse of reading a part as a typed value.
 * makeWriteColumn looks up a type's functions and marks once, and valuePart then uses the result
 * for each value, going through scalarPart directly or, for an array, once per element before
 * joining. Every part is searched for marks its level may not hold, since such a mark would split
 * the record differently when read back. For a column with a conversion, convertWriteColumn must
 * follow makeWriteColumn, which clears the whole struct, and storedThrough then takes a written
 * part to its stored form.
 */
#include "records/marks.h"
#include "records/notation.h"
#include "records/positions.h"
#include "records/write.h"

#include "convert.h"
#include "parts_write.h"
#include "views_columns.h"

extern "C" {
#include "catalog/pg_type.h"
#include "datatype/timestamp.h"
#include "mb/pg_wchar.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"
}

#include <cstring>

namespace {

const char *const kMarkNames[3] = {"field", "value", "subvalue"};
// Indexed by depth, from 0 for the record to 3 for a subvalue, while kMarkNames is indexed by a
// mark's distance below kFieldMark.
const char *const kLevelNames[4] = {"record", "field", "value", "subvalue"};

// The marks run downward from kFieldMark, so the one just below it gives index 1, "value". The
// mark must be one of these three, as the index is not checked.
const char *markName(unsigned char mark)
{
    return kMarkNames[kFieldMark - mark];
}

// Types whose output is the same whatever the session's settings; any other
// (dates and times, floats, money, composites, ranges, types of extensions)
// is written under fixed settings.
bool outputIsFixed(Oid base)
{
    // A type left off this list is merely marked settingsDependent. Adding one whose text varies
    // with a setting would let the session's settings into the record.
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
    // The kinds that return early need no function lookup. Their input stays zeroed and their
    // typmod 0, not -1, so look at kind before using either.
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
        // What the lookup allocates lives in context, which must last as long as the rule.
        fmgr_info_cxt(output, &rule->output, context);
        rule->settingsDependent = !outputIsFixed(base);
        break;
    }
    }
    Oid input;
    getTypeInputInfo(base, &input, &rule->ioparam);
    fmgr_info_cxt(input, &rule->input, context);
    // For a domain this is the modifier of its base type: a domain over varchar(10) gives 14, the
    // length plus the 4-byte header.
    rule->typmod = typmod;
}

// An element number of 0 means the column itself; elements count from 1, as in: element 2 of
// column "tags".
const char *subjectTextOf(const Subject &subject)
{
    const char *name = subject.nameOf(subject.owner, subject.column);
    if (subject.element > 0)
        return psprintf("element %d of column \"%s\"", subject.element, name);
    return psprintf("column \"%s\"", name);
}

// Points at the text without copying it, so the text must outlive the part; the closing zero is
// not counted.
Bytes textBytes(const char *text)
{
    return Bytes{text, static_cast<int32>(std::strlen(text))};
}

Bytes numberBytes(int32 number)
{
    // The longest int32, -2147483648, takes 11 characters.
    char *text = static_cast<char *>(palloc(12));
    return Bytes{text, mvFormatInt32(number, text)};
}

// Does not return. The offset counts from 0 and the message from 1, so at = 3 is reported as byte
// 4. The depth is that of the part being checked, from 1 to 3, and a part may hold only marks
// below its own level.
void refuseMark(const Bytes &part, int32 at, int depth, MvPosition position, const Subject &subject)
{
    static const char *const kHeld[4] = {"", "value and subvalue marks only", "subvalue marks only", "no marks"};
    const unsigned char mark = static_cast<unsigned char>(part.data[at]);
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("%s holds a %s mark", subjectTextOf(subject), markName(mark)),
                    errdetail("Byte %d of it is 0x%02X; a %s (position %s) holds %s.", at + 1, mark, kLevelNames[depth],
                              positionText(position), kHeld[depth])));
}

// An array's elements joined by the mark one level below its position, each
// held to the marks its own level may hold; a NULL element is an empty part.
Bytes arrayPart(const WriteColumn &column, Datum value, bool byteaRecord, const Subject &subject)
{
    ArrayType *array = DatumGetArrayTypeP(value);
    // An empty array has 0 dimensions and passes; with no elements it becomes an empty part.
    if (ARR_NDIM(array) > 1)
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("array for %s must be one-dimensional", subjectTextOf(subject)),
                        errdetail("It has %d dimensions; a position holds a list of parts.", ARR_NDIM(array))));
    Datum *elements;
    bool *nulls;
    int count;
    deconstruct_array(array, column.elementType, column.elementLength, column.elementByValue, column.elementAlign,
                      &elements, &nulls, &count);
    // No mark exists below a subvalue to separate elements, so only an array of one element or
    // none fits there.
    if (column.depth == 3 && count > 1)
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("array for %s has %d elements, but a subvalue holds one", subjectTextOf(subject), count),
                        errdetail("Its position %s is a subvalue.", positionText(column.position))));
    // An element sits one level below its column: in a field (depth 1) each is a value (depth 2)
    // and may hold subvalue marks. At depth 3 the single element is the subvalue itself.
    const int elementDepth = column.depth < 3 ? column.depth + 1 : 3;
    Bytes *parts = static_cast<Bytes *>(palloc(sizeof(Bytes) * (count + 1)));
    // Starts with the separators: three elements of 2 bytes need 2 + 6 = 8. The sum is kept in 64
    // bits so that it cannot wrap before allocateResult gets it.
    int64 length = count > 1 ? count - 1 : 0;
    for (int i = 0; i < count; ++i) {
        parts[i] = Bytes{"", 0};
        if (nulls[i])
            continue;
        const Subject element{subject.nameOf, subject.owner, subject.column, i + 1};
        parts[i] = scalarPart(column.rule, elements[i], byteaRecord, element);
        // Checked before joining, because afterwards a mark inside an element could not be told
        // from a separator and would read back as an extra element.
        const int32 at = mvFindMarkAtOrAbove(parts[i].data, parts[i].length, elementDepth);
        if (at >= 0)
            refuseMark(parts[i], at, elementDepth, column.position, element);
        length += parts[i].length;
    }
    varlena *joined = allocateResult(length, "kavrin_write");
    char *out = VARDATA(joined);
    // NULL elements still get their separators, so later ones keep their places: {a,NULL,c}
    // becomes a, two marks, c.
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            *out++ = static_cast<char>(column.elementMark);
        std::memcpy(out, parts[i].data, parts[i].length);
        out += parts[i].length;
    }
    return Bytes{VARDATA(joined), static_cast<int32>(length)};
}

} // namespace

void makeWriteColumn(Oid type, int32 typmod, MvPosition position, MemoryContext context, WriteColumn *column)
{
    std::memset(column, 0, sizeof *column);
    column->writable = true;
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
        // For an array the rule describes one element, not the whole column.
        makePartRule(element, typmod, context, &column->rule);
        return;
    }
    makePartRule(type, typmod, context, &column->rule);
}

// The value must not be NULL, and marks are not checked here; valuePart and arrayPart see to both.
// A text or bytea part may point into the value itself, so the value must stay in memory while the
// part is used.
Bytes scalarPart(const PartRule &rule, Datum value, bool byteaRecord, const Subject &subject)
{
    switch (rule.kind) {
    case PartKind::bytes: {
        // The packed form may keep a short one-byte header, hence the _ANY macros below.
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
                            errmsg("date out of range for %s", subjectTextOf(subject)),
                            errdetail("An infinite date has no day number.")));
        // The server counts days from 2000-01-01 and the record from 1967-12-31, so 2000-01-01,
        // the server's day 0, is written as 11689.
        return numberBytes(static_cast<int32>(date + kDayOffset));
    }
    case PartKind::interval: {
        const Interval *interval = DatumGetIntervalP(value);
        int32 seconds;
        if (!mvSecondsOfInterval(interval->time, interval->day, interval->month, &seconds))
            ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                            errmsg("integer out of range for %s", subjectTextOf(subject)),
                            errdetail("The interval holds more seconds than an integer.")));
        return numberBytes(seconds);
    }
    case PartKind::timestamp: {
        const Timestamp timestamp = DatumGetTimestamp(value);
        int32 day;
        // Tested before the midnight check, so that an infinite timestamp gets its own message.
        if (TIMESTAMP_NOT_FINITE(timestamp))
            ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                            errmsg("timestamp out of range for %s", subjectTextOf(subject)),
                            errdetail("An infinite timestamp has no day number.")));
        if (!mvDayOfTimestamp(timestamp, &day))
            ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                            errmsg("timestamp for %s is not at midnight", subjectTextOf(subject)),
                            errdetail("The application's date-time number is read back as midnight of its day, "
                                      "so no other time of day can be written.")));
        return numberBytes(day);
    }
    case PartKind::boolean:
        return textBytes(DatumGetBool(value) ? "1" : "0");
    case PartKind::output:
        // The text follows the settings in force, so for a settingsDependent rule fixSettings must
        // have run first. The cast is there because the call takes a non-const FmgrInfo, in which
        // a function may keep a cache.
        return textBytes(OutputFunctionCall(const_cast<FmgrInfo *>(&rule.output), value));
    }
    return Bytes{"", 0};
}

// NULL and an empty text both give an empty part, so the record cannot tell them apart.
Bytes valuePart(const WriteColumn &column, Datum value, bool isNull, bool byteaRecord, const Subject &subject)
{
    if (isNull)
        return Bytes{"", 0};
    if (column.array)
        return arrayPart(column, value, byteaRecord, subject);
    const Bytes part = scalarPart(column.rule, value, byteaRecord, subject);
    // A column at depth 2, a value, is refused for a field or value mark but may carry subvalue
    // marks.
    const int32 at = mvFindMarkAtOrAbove(part.data, part.length, column.depth);
    if (at >= 0)
        refuseMark(part, at, column.depth, column.position, subject);
    return part;
}

// GUC_ACTION_SAVE keeps the old settings to be restored when the current GUC nest level ends, so
// the caller must open a level before this and close it after the output calls.
void fixSettings()
{
    static const char *const kSettings[][2] = {{"datestyle", "ISO, YMD"},
                                               {"intervalstyle", "postgres"},
                                               {"timezone", "UTC"},
                                               {"extra_float_digits", "1"},
                                               {"bytea_output", "hex"}};
    for (const auto &setting : kSettings)
        (void) set_config_option(setting[0], setting[1], PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
}

const char *subjectText(const Subject &subject)
{
    return subjectTextOf(subject);
}

void convertWriteColumn(WriteColumn *column, const MvConversion &conversion)
{
    column->conversion = conversion;
    column->writable = mvConversionWritable(conversion);
    const PartKind kind = column->rule.kind;
    // These types are already written as the stored number, so converting them again would be
    // wrong. A date conversion on a text column is different: its text is the shown form and has
    // to be converted.
    const bool asNumber =
        (conversion.kind == MvConversionKind::date && (kind == PartKind::date || kind == PartKind::timestamp)) ||
        (conversion.kind == MvConversionKind::time && kind == PartKind::interval);
    column->converted = asNumber ? Converted::asNumber : Converted::shown;
}

Bytes storedThrough(const WriteColumn &column, Bytes written, const Subject &subject)
{
    // Returning here also skips the writable test: a date column is stored whole even if its
    // conversion shows only part of it, and an empty part is accepted for any column.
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

