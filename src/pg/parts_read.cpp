#include "convert/dates.h"
#include "convert/times.h"
#include "records/notation.h"
#include "records/positions.h"
#include "records/scan.h"
#include "records/values.h"

#include "parts_read.h"

#include "notation.h"

extern "C" {
#include "catalog/pg_type.h"
#include "datatype/timestamp.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "parser/parse_coerce.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/date.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

#include <cstring>

namespace {

void makeValueRule(Oid type, int32 typmod, MemoryContext context, ValueRule *rule)
{
    std::memset(rule, 0, sizeof *rule);
    Oid base = type;
    if (get_typtype(type) == TYPTYPE_DOMAIN) {
        // Converted as the base type, then checked against the domain: its own
        // input function would read bytea escapes or dates as SQL writes them.
        rule->domain = type;
        typmod = -1;
        base = getBaseTypeAndTypmod(type, &typmod);
    }
    rule->base = base;
    rule->typmod = typmod;
    switch (base) {
    case TEXTOID:
        rule->conversion = Conversion::text;
        break;
    case BYTEAOID:
        rule->conversion = Conversion::bytea;
        break;
    case DATEOID:
        rule->conversion = Conversion::date;
        break;
    case INTERVALOID:
        rule->conversion = Conversion::interval;
        break;
    case TIMESTAMPOID:
        rule->conversion = Conversion::timestamp;
        break;
    default: {
        rule->conversion = Conversion::input;
        Oid inputFunction;
        getTypeInputInfo(base, &inputFunction, &rule->ioparam);
        fmgr_info_cxt(inputFunction, &rule->input, context);
        return; // the input function applies the type modifier itself
    }
    }
    Oid coercion;
    if (typmod >= 0 && find_typmod_coercion_function(base, &coercion) == COERCION_PATH_FUNC) {
        rule->coerced = true;
        fmgr_info_cxt(coercion, &rule->coercion, context);
    }
}

// The part as a zero-terminated text for an input function, in a buffer
// reused from part to part (input functions copy what they keep). From a
// bytea record it is checked against the database encoding first; a zero
// byte in a text record ends the text, as in the extractors.
char *inputText(PartReader *reader, Bytes part)
{
    if (reader->byteaRecord)
        pg_verifymbstr(part.data, part.length, false);
    if (part.length + 1 > reader->textCapacity) {
        const int32 capacity = part.length + 1 > 2 * reader->textCapacity ? part.length + 1 : 2 * reader->textCapacity;
        reader->text = reader->text == nullptr ? static_cast<char *>(MemoryContextAlloc(reader->context, capacity))
                                               : static_cast<char *>(repalloc(reader->text, capacity));
        reader->textCapacity = capacity;
    }
    std::memcpy(reader->text, part.data, part.length);
    reader->text[part.length] = '\0';
    return reader->text;
}

Datum scratchVarlena(char **scratch, Bytes part)
{
    varlena *value = reinterpret_cast<varlena *>(*scratch);
    SET_VARSIZE(value, part.length + VARHDRSZ);
    std::memcpy(VARDATA(value), part.data, part.length);
    *scratch += MAXALIGN(VARHDRSZ + part.length);
    return PointerGetDatum(value);
}

// Whether an array column of text or bytea takes its elements' bytes as they
// are, with nothing to convert or check on each: then the array is written
// in one piece, without a value for each element first.
bool bytesArray(const ColumnRule *column)
{
    const ValueRule &rule = column->value;
    return (rule.conversion == Conversion::text || rule.conversion == Conversion::bytea) && !rule.coerced &&
           !OidIsValid(rule.domain) && rule.read == ConvertedRead::none;
}

// A converted part read as its stored number: a day number as a date or a
// timestamp at midnight, seconds as an interval.
Datum storedNumberValue(const ValueRule *rule, Bytes part)
{
    MvPieceResult read;
    int32 number = 0;
    if (rule->read == ConvertedRead::dayNumber)
        read = mvReadDayNumber(part.data, part.length, &number);
    else
        read = mvReadSeconds(part.data, part.length, &number);
    if (read.status != MvConvertStatus::ok)
        raiseShownFailure(rule->shownBy, read, part, rule->subject);
    if (rule->read == ConvertedRead::seconds) {
        Interval *result = static_cast<Interval *>(palloc(sizeof(Interval)));
        result->time = static_cast<int64>(number) * kUsecsPerSecond;
        result->day = 0;
        result->month = 0;
        return IntervalPGetDatum(result);
    }
    const int64 day = static_cast<int64>(number) - kDayOffset;
    if (rule->base == TIMESTAMPOID)
        return TimestampGetDatum(day * kUsecsPerDay);
    return DateADTGetDatum(static_cast<DateADT>(day));
}

// A one-dimensional text or bytea array of `count` elements from the part, in
// the form construct_md_array makes: an empty element is NULL, and a null
// bitmap is there only when one is.
Datum bytesArrayOf(PartReader *reader, ColumnRule *column, Bytes record, MvRange range, int32 count)
{
    if (static_cast<Size>(count) > MaxArraySize)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("array size exceeds the maximum allowed (%d)", static_cast<int>(MaxArraySize))));
    const bool checked = reader->byteaRecord && column->value.conversion == Conversion::text;
    const MvList list{range.start, range.length, column->elementMark};
    MvCursor cursor = mvFirst(list);
    int32 start;
    int32 length;
    bool anyNull = false;
    Size dataBytes = 0;
    while (mvNext(record.data, list, &cursor, &start, &length)) {
        CHECK_FOR_INTERRUPTS();
        if (length == 0) {
            anyNull = true;
            continue;
        }
        if (checked)
            pg_verifymbstr(record.data + start, length, false);
        dataBytes = att_align_nominal(dataBytes, column->elementAlign) + VARHDRSZ + length;
    }
    const Size overhead = anyNull ? ARR_OVERHEAD_WITHNULLS(1, count) : ARR_OVERHEAD_NONULLS(1);
    if (!AllocSizeIsValid(overhead + dataBytes))
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("array size exceeds the maximum allowed (%d)", static_cast<int>(MaxAllocSize))));
    ArrayType *array = static_cast<ArrayType *>(palloc0(overhead + dataBytes));
    SET_VARSIZE(array, overhead + dataBytes);
    array->ndim = 1;
    array->dataoffset = anyNull ? static_cast<int32>(overhead) : 0;
    array->elemtype = column->elementType;
    ARR_DIMS(array)[0] = count;
    ARR_LBOUND(array)[0] = 1;
    bits8 *bitmap = ARR_NULLBITMAP(array);
    char *data = ARR_DATA_PTR(array);
    Size at = 0;
    cursor = mvFirst(list);
    for (int32 i = 0; mvNext(record.data, list, &cursor, &start, &length); ++i) {
        if (length == 0)
            continue; // its bit in the null bitmap stays 0
        if (bitmap != nullptr)
            bitmap[i / 8] |= static_cast<bits8>(1 << (i % 8));
        at = att_align_nominal(at, column->elementAlign);
        SET_VARSIZE(data + at, VARHDRSZ + length);
        std::memcpy(data + at + VARHDRSZ, record.data + start, length);
        at += VARHDRSZ + length;
    }
    return PointerGetDatum(array);
}

// The elements converted one by one by the element type's rule, in arrays of
// the reader's reused from part to part.
Datum convertedArrayOf(PartReader *reader, ColumnRule *column, Bytes record, MvRange range, int32 count)
{
    if (count > reader->elementCapacity) {
        MemoryContext previous = MemoryContextSwitchTo(reader->context);
        if (reader->elementValues != nullptr) {
            pfree(reader->elementValues);
            pfree(reader->elementNulls);
        }
        reader->elementValues = static_cast<Datum *>(palloc(sizeof(Datum) * count));
        reader->elementNulls = static_cast<bool *>(palloc(sizeof(bool) * count));
        reader->elementCapacity = count;
        MemoryContextSwitchTo(previous);
    }
    const MvList list{range.start, range.length, column->elementMark};
    MvCursor cursor = mvFirst(list);
    int32 start;
    int32 length;
    for (int32 i = 0; mvNext(record.data, list, &cursor, &start, &length); ++i) {
        CHECK_FOR_INTERRUPTS(); // a field of a 1 GB record may hold millions of values
        reader->elementValues[i] =
            partValue(reader, &column->value, Bytes{record.data + start, length}, nullptr, &reader->elementNulls[i]);
    }
    int dims[1] = {count};
    int lbs[1] = {1};
    return PointerGetDatum(construct_md_array(reader->elementValues, reader->elementNulls, 1, dims, lbs,
                                              column->elementType, column->elementLength, column->elementByValue,
                                              column->elementAlign));
}

} // namespace

void makeColumnRule(Oid type, int32 typmod, MemoryContext context, ColumnRule *column)
{
    std::memset(column, 0, sizeof *column);
    int32 baseTypmod = -1;
    Oid base = type;
    if (get_typtype(base) == TYPTYPE_DOMAIN)
        base = getBaseTypeAndTypmod(type, &baseTypmod);
    else
        baseTypmod = typmod;
    const Oid element = get_element_type(base);
    // A true array type, not one of the fixed vectors that share its form.
    if (OidIsValid(element) && get_array_type(element) == base) {
        column->array = true;
        column->arrayDomain = base != type ? type : InvalidOid;
        column->elementType = element;
        get_typlenbyvalalign(element, &column->elementLength, &column->elementByValue, &column->elementAlign);
        makeValueRule(element, baseTypmod, context, &column->value);
        return;
    }
    makeValueRule(type, typmod, context, &column->value);
}

void convertColumnRule(ColumnRule *column, const char *name, const MvConversion &conversion)
{
    ValueRule *rule = &column->value;
    rule->shownBy = conversion;
    rule->subject = psprintf("column \"%s\"", name);
    if (conversion.kind == MvConversionKind::date && (rule->base == DATEOID || rule->base == TIMESTAMPOID))
        rule->read = ConvertedRead::dayNumber;
    else if (conversion.kind == MvConversionKind::time && rule->base == INTERVALOID)
        rule->read = ConvertedRead::seconds;
    else
        rule->read = ConvertedRead::shown;
}

bool bytesColumn(const ColumnRule &column)
{
    return !column.array && column.value.read == ConvertedRead::none &&
           (column.value.conversion == Conversion::text || column.value.conversion == Conversion::bytea);
}

Datum partValue(PartReader *reader, ValueRule *rule, Bytes part, char **scratch, bool *isNull)
{
    Datum value = 0;
    if (rule->read == ConvertedRead::shown && part.length > 0) {
        // Its shown form, which an empty one leaves NULL as an empty part is.
        if (reader->shown.context == nullptr)
            reader->shown = ConvertBuffer{reader->context, nullptr, 0};
        part = convertShownInto(rule->shownBy, part, &reader->shown, rule->subject);
        scratch = nullptr;
    }
    *isNull = part.length == 0;
    if (!*isNull && (rule->read == ConvertedRead::dayNumber || rule->read == ConvertedRead::seconds)) {
        value = storedNumberValue(rule, part);
        if (rule->coerced)
            value = FunctionCall3(&rule->coercion, value, Int32GetDatum(rule->typmod), BoolGetDatum(false));
    } else if (!*isNull) {
        switch (rule->conversion) {
        case Conversion::text:
            if (reader->byteaRecord)
                pg_verifymbstr(part.data, part.length, false);
            value = scratch != nullptr ? scratchVarlena(scratch, part) : varlenaFrom(part);
            break;
        case Conversion::bytea:
            value = scratch != nullptr ? scratchVarlena(scratch, part) : varlenaFrom(part);
            break;
        case Conversion::date:
            value = dateFromPart(part);
            break;
        case Conversion::interval:
            value = intervalFromPart(part);
            break;
        case Conversion::timestamp:
            value = timestampFromPart(part);
            break;
        case Conversion::input:
            value = InputFunctionCall(&rule->input, inputText(reader, part), rule->ioparam, rule->typmod);
            break;
        }
        if (rule->coerced)
            value = FunctionCall3(&rule->coercion, value, Int32GetDatum(rule->typmod), BoolGetDatum(false));
    }
    if (OidIsValid(rule->domain))
        domain_check(value, *isNull, rule->domain, &rule->domainCache, reader->context);
    return value;
}

Datum partArray(PartReader *reader, ColumnRule *column, Bytes record, MvRange range)
{
    const Bytes part{record.data + range.start, range.length};
    Datum array;
    if (part.length == 0) {
        array = PointerGetDatum(construct_empty_array(column->elementType));
    } else {
        const int32 count =
            mvCountMarks(record.data, record.length, range.start, range.start + range.length, column->elementMark) + 1;
        if (bytesArray(column)) {
            array = bytesArrayOf(reader, column, record, range, count);
        } else {
            array = convertedArrayOf(reader, column, record, range, count);
        }
    }
    if (OidIsValid(column->arrayDomain))
        domain_check(array, false, column->arrayDomain, &column->arrayDomainCache, reader->context);
    return array;
}
