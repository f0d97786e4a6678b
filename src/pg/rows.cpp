// Typed rows from a record: kavrin_to_record for a column definition list and
// kavrin_populate_record for a named row type. Each column takes the part at
// its position, converted by its declared type, and all parts come from one
// forward pass over the record. A position may carry a conversion after a
// space ('9 decimal(2)'): the part is converted to its shown form first,
// then typed as a part is.
//
// What does not depend on the row (the positions, each column's conversion
// with its input function and type modifier, the tuple descriptor) is a plan
// made once per query and kept in fn_extra, in a memory context of its own
// under fn_mcxt. It is made again when the called result type or the
// positions change.

#include "convert/conversion.h"
#include "convert/dates.h"
#include "convert/times.h"
#include "records/notation.h"
#include "records/positions.h"
#include "records/scan.h"
#include "records/values.h"

#include "convert.h"
#include "frame.h"
#include "notation.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "datatype/timestamp.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "nodes/nodeFuncs.h"
#include "parser/parse_coerce.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/date.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/typcache.h"

PG_FUNCTION_INFO_V1(kavrin_to_record);
PG_FUNCTION_INFO_V1(kavrin_to_record_of_bytea);
PG_FUNCTION_INFO_V1(kavrin_populate_record);
PG_FUNCTION_INFO_V1(kavrin_populate_record_of_bytea);
PG_FUNCTION_INFO_V1(kavrin_extract_typed);
PG_FUNCTION_INFO_V1(kavrin_extract_typed_of_bytea);
}

#include <cstring>

namespace {

// How a non-empty part becomes a value of one type.
enum class Conversion { text, bytea, date, interval, timestamp, input };

// How a part with a conversion is read: its shown form read as a part is,
// or, for a date or timestamp column with a date conversion and an interval
// column with a time one, the stored number itself, which holds the value
// whatever format it is shown in (a server's DateStyle could misread a
// shown 10/12/1815).
enum class ConvertedRead { none, shown, dayNumber, seconds };

struct ValueRule {
    Conversion conversion;
    Oid base;
    ConvertedRead read;
    MvConversion shownBy; // read is not none
    const char *subject;  // for errors: column "name"
    int32 typmod;
    FmgrInfo input; // Conversion::input: the type's input function
    Oid ioparam;
    bool coerced; // a type modifier applied by the type's length coercion
    FmgrInfo coercion;
    Oid domain; // a domain whose constraints the value must meet, or InvalidOid
    void *domainCache;
};

struct ColumnRule {
    int attribute; // index into the tuple's values
    bool array;
    ValueRule value; // the column's rule, or for an array its elements'
    // Arrays only.
    unsigned char elementMark;
    Oid elementType;
    int16 elementLength;
    bool elementByValue;
    char elementAlign;
    Oid arrayDomain;
    void *arrayDomainCache;
};

// What a plan was made for: the result type and, for a column definition
// list, the executor's descriptor of it.
struct PlanKey {
    Oid type;
    int32 typmod;
    uint64 identifier; // the type cache's identifier of a named row type
    TupleDesc expected;
};

struct RowsPlan {
    MemoryContext context;
    PlanKey key;
    ArrayType *positionsGiven; // a copy, to notice positions that change from row to row
    bool byteaRecord;
    TupleDesc desc;
    Oid rowDomain; // kavrin_populate_record of a domain over a row type
    void *rowDomainCache;
    int32 columnCount; // columns that are not dropped; one position each
    ColumnRule *columns;
    MvPosition *positions; // canonical
    int32 *order;
    MvRange *ranges;
    Datum *values;
    bool *nulls;
    // Reused from row to row.
    Datum *elementValues;
    bool *elementNulls;
    int32 elementCapacity;
    char *text;
    int32 textCapacity;
    char *scratch; // the row's text and bytea columns, copied into the tuple
    int64 scratchCapacity;
    ConvertBuffer shown; // a converted part's shown form
};

struct RowsCache {
    RowsPlan *plan;
};

const char *functionName(bool populate)
{
    return populate ? "kavrin_populate_record" : "kavrin_to_record";
}

// ---- Making a plan -------------------------------------------------------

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

void makeColumnRule(Form_pg_attribute attribute, int index, MemoryContext context, ColumnRule *column)
{
    std::memset(column, 0, sizeof *column);
    column->attribute = index;
    int32 typmod = -1;
    Oid base = attribute->atttypid;
    if (get_typtype(base) == TYPTYPE_DOMAIN)
        base = getBaseTypeAndTypmod(attribute->atttypid, &typmod);
    else
        typmod = attribute->atttypmod;
    const Oid element = get_element_type(base);
    // A true array type, not one of the fixed vectors that share its form.
    if (OidIsValid(element) && get_array_type(element) == base) {
        column->array = true;
        column->arrayDomain = base != attribute->atttypid ? attribute->atttypid : InvalidOid;
        column->elementType = element;
        get_typlenbyvalalign(element, &column->elementLength, &column->elementByValue, &column->elementAlign);
        makeValueRule(element, typmod, context, &column->value);
        return;
    }
    makeValueRule(attribute->atttypid, attribute->atttypmod, context, &column->value);
}

// A column's part is converted before it is typed (an array's, element by element).
void convertColumn(ColumnRule *column, const char *name, const MvConversion &conversion)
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

// Reads the positions into plan->positions: one for each column, or none to
// take field i for column i.
void readPositions(ArrayType *given, bool populate, RowsPlan *plan)
{
    if (ARR_NDIM(given) > 1)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("positions of %s must be a one-dimensional array", functionName(populate))));
    Datum *texts;
    bool *nulls;
    int count;
    deconstruct_array(given, TEXTOID, -1, false, TYPALIGN_INT, &texts, &nulls, &count);
    if (count == 0) {
        for (int32 i = 0; i < plan->columnCount; ++i)
            plan->positions[i] = MvPosition{i + 1, 0, 0};
        return;
    }
    if (count != plan->columnCount)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("number of positions (%d) does not match number of columns (%d)", count, plan->columnCount),
                 errhint("Give one position for each column, or none to take field i for column i.")));
    for (int i = 0; i < count; ++i) {
        if (nulls[i])
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("position %d of %s is NULL", i + 1, functionName(populate))));
        text *written = DatumGetTextPP(texts[i]);
        const ConvertedPosition read =
            readConvertedPosition(VARDATA_ANY(written), static_cast<int32>(VARSIZE_ANY_EXHDR(written)));
        plan->positions[i] = read.position;
        if (read.converted)
            convertColumn(&plan->columns[i], NameStr(TupleDescAttr(plan->desc, plan->columns[i].attribute)->attname),
                          read.conversion);
    }
}

RowsPlan *makePlan(FunctionCallInfo fcinfo, PlanKey key, TupleDesc desc, Oid rowDomain, ArrayType *given,
                   bool byteaRecord, bool populate)
{
    MemoryContext context = AllocSetContextCreate(fcinfo->flinfo->fn_mcxt, "zorovudi typed rows", ALLOCSET_SMALL_SIZES);
    MemoryContext previous = MemoryContextSwitchTo(context);

    RowsPlan *plan = static_cast<RowsPlan *>(palloc0(sizeof(RowsPlan)));
    plan->context = context;
    plan->key = key;
    plan->byteaRecord = byteaRecord;
    plan->rowDomain = rowDomain;
    plan->positionsGiven = static_cast<ArrayType *>(palloc(VARSIZE(given)));
    std::memcpy(plan->positionsGiven, given, VARSIZE(given));

    plan->desc = CreateTupleDescCopy(desc);
    BlessTupleDesc(plan->desc); // a record type needs its typmod for the result
    const int natts = plan->desc->natts;
    plan->values = static_cast<Datum *>(palloc0(sizeof(Datum) * (natts + 1)));
    plan->nulls = static_cast<bool *>(palloc(sizeof(bool) * (natts + 1)));
    std::memset(plan->nulls, true, sizeof(bool) * (natts + 1));
    plan->columns = static_cast<ColumnRule *>(palloc(sizeof(ColumnRule) * (natts + 1)));
    for (int i = 0; i < natts; ++i) {
        Form_pg_attribute attribute = TupleDescAttr(plan->desc, i);
        if (!attribute->attisdropped)
            makeColumnRule(attribute, i, context, &plan->columns[plan->columnCount++]);
    }

    plan->shown = ConvertBuffer{context, nullptr, 0};
    plan->positions = static_cast<MvPosition *>(palloc(sizeof(MvPosition) * (plan->columnCount + 1)));
    plan->order = static_cast<int32 *>(palloc(sizeof(int32) * (plan->columnCount + 1)));
    plan->ranges = static_cast<MvRange *>(palloc(sizeof(MvRange) * (plan->columnCount + 1)));
    readPositions(given, populate, plan);
    for (int32 i = 0; i < plan->columnCount; ++i)
        plan->columns[i].elementMark = mvElementMark(plan->positions[i]);
    mvPositionOrder(plan->positions, plan->columnCount, plan->order);

    MemoryContextSwitchTo(previous);
    return plan;
}

ArrayType *positionsArgument(FunctionCallInfo fcinfo, int argument, bool populate)
{
    if (PG_ARGISNULL(argument))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("positions of %s must not be NULL", functionName(populate))));
    return PG_GETARG_ARRAYTYPE_P(argument);
}

bool samePositions(const RowsPlan *plan, const ArrayType *given)
{
    return VARSIZE(plan->positionsGiven) == VARSIZE(given) &&
           std::memcmp(plan->positionsGiven, given, VARSIZE(given)) == 0;
}

bool sameKey(const PlanKey &a, const PlanKey &b)
{
    return a.type == b.type && a.typmod == b.typmod && a.identifier == b.identifier && a.expected == b.expected;
}

// The plan for this call: the cached one while the result type and the
// positions stay the same, else a new one in place of it.
RowsPlan *planFor(FunctionCallInfo fcinfo, const PlanKey &key, TupleDesc desc, Oid rowDomain, ArrayType *given,
                  bool byteaRecord, bool populate)
{
    RowsCache *cache = static_cast<RowsCache *>(fcinfo->flinfo->fn_extra);
    if (cache == nullptr) {
        cache = static_cast<RowsCache *>(MemoryContextAllocZero(fcinfo->flinfo->fn_mcxt, sizeof(RowsCache)));
        fcinfo->flinfo->fn_extra = cache;
    }
    if (cache->plan != nullptr && sameKey(cache->plan->key, key) && samePositions(cache->plan, given))
        return cache->plan;
    RowsPlan *plan = makePlan(fcinfo, key, desc, rowDomain, given, byteaRecord, populate);
    if (cache->plan != nullptr)
        MemoryContextDelete(cache->plan->context);
    cache->plan = plan;
    return plan;
}

// The descriptor that a column definition list gives, from the executor.
TupleDesc expectedDesc(FunctionCallInfo fcinfo)
{
    ReturnSetInfo *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    return rsinfo != nullptr && IsA(rsinfo, ReturnSetInfo) ? rsinfo->expectedDesc : nullptr;
}

RowsPlan *recordPlan(FunctionCallInfo fcinfo, ArrayType *given, bool byteaRecord, bool populate)
{
    const PlanKey key{RECORDOID, -1, 0, expectedDesc(fcinfo)};
    RowsCache *cache = static_cast<RowsCache *>(fcinfo->flinfo->fn_extra);
    if (key.expected != nullptr && cache != nullptr && cache->plan != nullptr && sameKey(cache->plan->key, key) &&
        samePositions(cache->plan, given))
        return cache->plan;
    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE) {
        if (populate)
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("could not determine row type for result of kavrin_populate_record"),
                            errhint("Provide a non-null record argument, or call the function in the FROM "
                                    "clause using a column definition list.")));
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("function returning record called in context that cannot accept type record"),
                        errhint("Call kavrin_to_record in the FROM clause with a column definition list.")));
    }
    return planFor(fcinfo, key, desc, InvalidOid, given, byteaRecord, populate);
}

// kavrin_populate_record: the row type of the first argument, a named
// composite type, a domain over one, or a record whose type the value carries.
RowsPlan *populatePlan(FunctionCallInfo fcinfo, ArrayType *given, bool byteaRecord)
{
    const Oid type = get_fn_expr_argtype(fcinfo->flinfo, 0);
    if (type == RECORDOID) {
        if (PG_ARGISNULL(0))
            return recordPlan(fcinfo, given, byteaRecord, true);
        const int32 typmod = HeapTupleHeaderGetTypMod(PG_GETARG_HEAPTUPLEHEADER(0));
        const PlanKey key{RECORDOID, typmod, 0, nullptr};
        RowsCache *cache = static_cast<RowsCache *>(fcinfo->flinfo->fn_extra);
        if (cache != nullptr && cache->plan != nullptr && sameKey(cache->plan->key, key) &&
            samePositions(cache->plan, given))
            return cache->plan;
        TupleDesc desc = lookup_rowtype_tupdesc_copy(RECORDOID, typmod);
        return planFor(fcinfo, key, desc, InvalidOid, given, byteaRecord, true);
    }

    TypeCacheEntry *entry = lookup_type_cache(type, TYPECACHE_TUPDESC | TYPECACHE_DOMAIN_BASE_INFO);
    Oid rowDomain = InvalidOid;
    if (entry->typtype == TYPTYPE_DOMAIN) {
        rowDomain = type;
        entry = lookup_type_cache(entry->domainBaseType, TYPECACHE_TUPDESC);
    }
    if (entry->tupDesc == nullptr)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("first argument of kavrin_populate_record must be a row type")));
    const PlanKey key{type, -1, entry->tupDesc_identifier, nullptr};
    return planFor(fcinfo, key, entry->tupDesc, rowDomain, given, byteaRecord, true);
}

// ---- Making a row --------------------------------------------------------

// The part as a zero-terminated text for an input function, in a buffer
// reused from row to row (input functions copy what they keep). From a bytea
// record it is checked against the database encoding first; a zero byte in a
// text record ends the text, as in the extractors.
char *inputText(RowsPlan *plan, Bytes part)
{
    if (plan->byteaRecord)
        pg_verifymbstr(part.data, part.length, false);
    if (part.length + 1 > plan->textCapacity) {
        const int32 capacity = part.length + 1 > 2 * plan->textCapacity ? part.length + 1 : 2 * plan->textCapacity;
        plan->text = plan->text == nullptr ? static_cast<char *>(MemoryContextAlloc(plan->context, capacity))
                                           : static_cast<char *>(repalloc(plan->text, capacity));
        plan->textCapacity = capacity;
    }
    std::memcpy(plan->text, part.data, part.length);
    plan->text[part.length] = '\0';
    return plan->text;
}

// A buffer of the plan's that holds at least `need` bytes; what it held is gone.
char *reserved(RowsPlan *plan, char **buffer, int64 *capacity, int64 need)
{
    if (need > *capacity) {
        const int64 size = need > 2 * *capacity ? need : 2 * *capacity;
        if (*buffer != nullptr)
            pfree(*buffer);
        *buffer = static_cast<char *>(MemoryContextAllocHuge(plan->context, size));
        *capacity = size;
    }
    return *buffer;
}

// Text and bytea columns are built in one buffer reused from row to row, not
// allocated one by one: heap_form_tuple copies them into the row. It is sized
// for the row before the first of them is written, so none moves.
void reserveScratch(RowsPlan *plan)
{
    int64 need = 0;
    for (int32 i = 0; i < plan->columnCount; ++i) {
        const ColumnRule &column = plan->columns[i];
        if (!column.array && column.value.read == ConvertedRead::none &&
            (column.value.conversion == Conversion::text || column.value.conversion == Conversion::bytea))
            need += MAXALIGN(VARHDRSZ + plan->ranges[i].length);
    }
    reserved(plan, &plan->scratch, &plan->scratchCapacity, need);
}

Datum scratchVarlena(char **scratch, Bytes part)
{
    varlena *value = reinterpret_cast<varlena *>(*scratch);
    SET_VARSIZE(value, part.length + VARHDRSZ);
    std::memcpy(VARDATA(value), part.data, part.length);
    *scratch += MAXALIGN(VARHDRSZ + part.length);
    return PointerGetDatum(value);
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

// scratch: where a text or bytea value goes, or null to allocate it.
Datum valueOf(RowsPlan *plan, ValueRule *rule, Bytes part, char **scratch, bool *isNull)
{
    Datum value = 0;
    if (rule->read == ConvertedRead::shown && part.length > 0) {
        // Its shown form, which an empty one leaves NULL as an empty part is.
        part = convertShownInto(rule->shownBy, part, &plan->shown, rule->subject);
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
            if (plan->byteaRecord)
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
            value = InputFunctionCall(&rule->input, inputText(plan, part), rule->ioparam, rule->typmod);
            break;
        }
        if (rule->coerced)
            value = FunctionCall3(&rule->coercion, value, Int32GetDatum(rule->typmod), BoolGetDatum(false));
    }
    if (OidIsValid(rule->domain))
        domain_check(value, *isNull, rule->domain, &rule->domainCache, plan->context);
    return value;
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

// A one-dimensional text or bytea array of `count` elements from the part, in
// the form construct_md_array makes: an empty element is NULL, and a null
// bitmap is there only when one is.
Datum bytesArrayOf(RowsPlan *plan, ColumnRule *column, Bytes record, MvRange range, int32 count)
{
    if (static_cast<Size>(count) > MaxArraySize)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("array size exceeds the maximum allowed (%d)", static_cast<int>(MaxArraySize))));
    const bool checked = plan->byteaRecord && column->value.conversion == Conversion::text;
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
// the plan's reused from row to row.
Datum convertedArrayOf(RowsPlan *plan, ColumnRule *column, Bytes record, MvRange range, int32 count)
{
    if (count > plan->elementCapacity) {
        MemoryContext previous = MemoryContextSwitchTo(plan->context);
        if (plan->elementValues != nullptr) {
            pfree(plan->elementValues);
            pfree(plan->elementNulls);
        }
        plan->elementValues = static_cast<Datum *>(palloc(sizeof(Datum) * count));
        plan->elementNulls = static_cast<bool *>(palloc(sizeof(bool) * count));
        plan->elementCapacity = count;
        MemoryContextSwitchTo(previous);
    }
    const MvList list{range.start, range.length, column->elementMark};
    MvCursor cursor = mvFirst(list);
    int32 start;
    int32 length;
    for (int32 i = 0; mvNext(record.data, list, &cursor, &start, &length); ++i) {
        CHECK_FOR_INTERRUPTS(); // a field of a 1 GB record may hold millions of values
        plan->elementValues[i] =
            valueOf(plan, &column->value, Bytes{record.data + start, length}, nullptr, &plan->elementNulls[i]);
    }
    int dims[1] = {count};
    int lbs[1] = {1};
    return PointerGetDatum(construct_md_array(plan->elementValues, plan->elementNulls, 1, dims, lbs,
                                              column->elementType, column->elementLength, column->elementByValue,
                                              column->elementAlign));
}

// The part [start, start + length) of the record split one level below its
// position, each element converted by the element type's rule; as many
// elements as kavrin_count gives. The scans may read the whole record.
Datum arrayOf(RowsPlan *plan, ColumnRule *column, Bytes record, MvRange range)
{
    const Bytes part{record.data + range.start, range.length};
    Datum array;
    if (part.length == 0) {
        array = PointerGetDatum(construct_empty_array(column->elementType));
    } else {
        const int32 count =
            mvCountMarks(record.data, record.length, range.start, range.start + range.length, column->elementMark) + 1;
        if (bytesArray(column)) {
            array = bytesArrayOf(plan, column, record, range, count);
        } else {
            array = convertedArrayOf(plan, column, record, range, count);
        }
    }
    if (OidIsValid(column->arrayDomain))
        domain_check(array, false, column->arrayDomain, &column->arrayDomainCache, plan->context);
    return array;
}

Datum rowOf(FunctionCallInfo fcinfo, RowsPlan *plan, int recordArgument)
{
    if (PG_ARGISNULL(recordArgument)) {
        // No record: a row of NULLs, as an outer join gives.
        for (int32 i = 0; i < plan->columnCount; ++i)
            plan->nulls[plan->columns[i].attribute] = true;
    } else {
        const Bytes record = argumentBytes(fcinfo, recordArgument);
        mvLocatePositions(record.data, record.length, plan->positions, plan->order, plan->columnCount, plan->ranges);
        reserveScratch(plan);
        char *scratch = plan->scratch;
        for (int32 i = 0; i < plan->columnCount; ++i) {
            ColumnRule *column = &plan->columns[i];
            const Bytes part{record.data + plan->ranges[i].start, plan->ranges[i].length};
            if (column->array) {
                plan->values[column->attribute] = arrayOf(plan, column, record, plan->ranges[i]);
                plan->nulls[column->attribute] = false;
            } else {
                plan->values[column->attribute] =
                    valueOf(plan, &column->value, part, &scratch, &plan->nulls[column->attribute]);
            }
        }
    }
    const Datum row = HeapTupleGetDatum(heap_form_tuple(plan->desc, plan->values, plan->nulls));
    if (OidIsValid(plan->rowDomain))
        domain_check(row, false, plan->rowDomain, &plan->rowDomainCache, plan->context);
    return row;
}

Datum toRecord(FunctionCallInfo fcinfo, bool byteaRecord)
{
    ArrayType *given = positionsArgument(fcinfo, 1, false);
    return rowOf(fcinfo, recordPlan(fcinfo, given, byteaRecord, false), 0);
}

Datum populateRecord(FunctionCallInfo fcinfo, bool byteaRecord)
{
    ArrayType *given = positionsArgument(fcinfo, 2, true);
    return rowOf(fcinfo, populatePlan(fcinfo, given, byteaRecord), 1);
}

// kavrin_extract_typed: one position read as the type (and type modifier) of
// the template's expression, exactly as a column of kavrin_to_record. The
// plan is kept while the position's text stays the same.
struct TypedCache {
    RowsPlan *plan;
    text *position; // a copy
};

Datum typedValue(FunctionCallInfo fcinfo, bool byteaRecord)
{
    if (PG_ARGISNULL(1))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("position of kavrin_extract_typed is NULL")));
    text *position = PG_GETARG_TEXT_PP(1);
    TypedCache *cache = static_cast<TypedCache *>(fcinfo->flinfo->fn_extra);
    if (cache == nullptr) {
        cache = static_cast<TypedCache *>(MemoryContextAllocZero(fcinfo->flinfo->fn_mcxt, sizeof(TypedCache)));
        fcinfo->flinfo->fn_extra = cache;
    }
    if (cache->plan == nullptr || VARSIZE_ANY_EXHDR(cache->position) != VARSIZE_ANY_EXHDR(position) ||
        std::memcmp(VARDATA_ANY(cache->position), VARDATA_ANY(position), VARSIZE_ANY_EXHDR(position)) != 0) {
        const Oid type = get_fn_expr_argtype(fcinfo->flinfo, 2);
        if (!OidIsValid(type))
            ereport(ERROR, (errcode(ERRCODE_INDETERMINATE_DATATYPE),
                            errmsg("could not determine the type kavrin_extract_typed reads")));
        int32 typmod = -1;
        if (fcinfo->flinfo->fn_expr != nullptr && IsA(fcinfo->flinfo->fn_expr, FuncExpr))
            typmod = exprTypmod(static_cast<Node *>(lthird(reinterpret_cast<FuncExpr *>(fcinfo->flinfo->fn_expr)->args)));
        TupleDesc desc = CreateTemplateTupleDesc(1);
        TupleDescInitEntry(desc, 1, "value", type, typmod, 0);
        Datum element = PointerGetDatum(position);
        ArrayType *given = construct_array(&element, 1, TEXTOID, -1, false, TYPALIGN_INT);
        const PlanKey key{type, typmod, 0, nullptr};
        RowsPlan *plan = makePlan(fcinfo, key, desc, InvalidOid, given, byteaRecord, false);
        if (cache->plan != nullptr)
            MemoryContextDelete(cache->plan->context);
        cache->plan = plan;
        cache->position = static_cast<text *>(MemoryContextAlloc(plan->context, VARSIZE_ANY(position)));
        std::memcpy(cache->position, position, VARSIZE_ANY(position));
    }
    RowsPlan *plan = cache->plan;
    ColumnRule *column = &plan->columns[0];
    bool isNull = false;
    Datum value;
    if (PG_ARGISNULL(0)) {
        // As a column of the row of NULLs that a NULL record gives.
        isNull = true;
        value = 0;
    } else {
        const Bytes record = argumentBytes(fcinfo, 0);
        mvLocatePositions(record.data, record.length, plan->positions, plan->order, 1, plan->ranges);
        if (column->array) {
            value = arrayOf(plan, column, record, plan->ranges[0]);
        } else {
            const Bytes part{record.data + plan->ranges[0].start, plan->ranges[0].length};
            value = valueOf(plan, &column->value, part, nullptr, &isNull);
        }
    }
    if (isNull)
        PG_RETURN_NULL();
    PG_RETURN_DATUM(value);
}

} // namespace

// Not strict: the template is given as a NULL of the type to read.
extern "C" Datum kavrin_extract_typed(PG_FUNCTION_ARGS)
{
    return typedValue(fcinfo, false);
}

extern "C" Datum kavrin_extract_typed_of_bytea(PG_FUNCTION_ARGS)
{
    return typedValue(fcinfo, true);
}

// Not strict: a NULL record gives a row of NULLs, so a lateral join keeps the row.
extern "C" Datum kavrin_to_record(PG_FUNCTION_ARGS)
{
    return toRecord(fcinfo, false);
}

extern "C" Datum kavrin_to_record_of_bytea(PG_FUNCTION_ARGS)
{
    return toRecord(fcinfo, true);
}

// Not strict: base gives only the type, and is mostly NULL.
extern "C" Datum kavrin_populate_record(PG_FUNCTION_ARGS)
{
    return populateRecord(fcinfo, false);
}

extern "C" Datum kavrin_populate_record_of_bytea(PG_FUNCTION_ARGS)
{
    return populateRecord(fcinfo, true);
}
