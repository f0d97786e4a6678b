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
#include "records/positions.h"
#include "records/scan.h"
#include "records/values.h"

#include "convert.h"
#include "frame.h"
#include "parts_read.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "nodes/nodeFuncs.h"
#include "parser/parse_coerce.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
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
    PartReader reader;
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
    char *scratch; // the row's text and bytea columns, copied into the tuple
    int64 scratchCapacity;
};

struct RowsCache {
    RowsPlan *plan;
};

const char *functionName(bool populate)
{
    return populate ? "kavrin_populate_record" : "kavrin_to_record";
}

// ---- Making a plan -------------------------------------------------------

void makeColumnRule(Form_pg_attribute attribute, int index, MemoryContext context, ColumnRule *column)
{
    makeColumnRule(attribute->atttypid, attribute->atttypmod, context, column);
    column->attribute = index;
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
            convertColumnRule(&plan->columns[i],
                              NameStr(TupleDescAttr(plan->desc, plan->columns[i].attribute)->attname), read.conversion);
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
    plan->reader.context = context;
    plan->reader.byteaRecord = byteaRecord;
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
        if (bytesColumn(plan->columns[i]))
            need += MAXALIGN(VARHDRSZ + plan->ranges[i].length);
    }
    reserved(plan, &plan->scratch, &plan->scratchCapacity, need);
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
                plan->values[column->attribute] = partArray(&plan->reader, column, record, plan->ranges[i]);
                plan->nulls[column->attribute] = false;
            } else {
                plan->values[column->attribute] =
                    partValue(&plan->reader, &column->value, part, &scratch, &plan->nulls[column->attribute]);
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
            value = partArray(&plan->reader, column, record, plan->ranges[0]);
        } else {
            const Bytes part{record.data + plan->ranges[0].start, plan->ranges[0].length};
            value = partValue(&plan->reader, &column->value, part, nullptr, &isNull);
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
