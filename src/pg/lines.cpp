// kavrin_lines: the lines of an association as rows, read in one pass over
// the record. The column definition list types the rows: its first column is
// the line number (integer, from 1), each other column takes the element of
// its position at that line (the values of a field, or the subvalues of a
// value), converted as kavrin_to_record converts a part of its type. A
// record has as many lines as its longest part has elements; a shorter part
// gives NULL, and a record with no lines gives no rows.
//
// What does not depend on the record is a plan made once per query and kept
// in fn_extra, made again when the column definition list or the positions
// change.

#include "records/lines.h"
#include "records/positions.h"

#include "parts_read.h"

#include "frame.h"

extern "C" {
#include "catalog/pg_type.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(kavrin_lines);
PG_FUNCTION_INFO_V1(kavrin_lines_of_bytea);
}

#include <cstring>

namespace {

struct LinesPlan {
    MemoryContext context;
    MemoryContext lineContext; // what converting one line allocates, reset after it
    TupleDesc expected;        // the executor's descriptor the plan was made for
    TupleDesc desc;            // a copy of it
    ArrayType *positionsGiven; // a copy, to notice positions that change from call to call
    PartReader reader;
    int natts;
    int lineAttribute;
    int32 count; // columns after the line number, each with its position
    ColumnRule *columns;
    MvPosition *positions; // canonical
    int32 *order;
    MvRange *ranges;
    unsigned char *marks;
    MvList *lists;
    MvCursor *cursors;
    MvRange *parts;
    bool *present;
    Datum *values;
    bool *nulls;
    bool bytes;     // some column is text or bytea, built in scratch
    bool allocates; // some column's conversion allocates
    char *scratch;  // the line's text and bytea columns, copied into the row
    int64 scratchCapacity;
};

[[noreturn]] void refuseDefinition(const char *what)
{
    ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH), errmsg("%s", what),
                    errhint("Call kavrin_lines in FROM with a column definition list whose first column is the "
                            "line number: AS l(line integer, item text, qty integer).")));
}

void readPositions(ArrayType *given, LinesPlan *plan)
{
    if (ARR_NDIM(given) > 1)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("positions of kavrin_lines must be a one-dimensional array")));
    Datum *texts;
    bool *nulls;
    int count;
    deconstruct_array(given, TEXTOID, -1, false, TYPALIGN_INT, &texts, &nulls, &count);
    if (count != plan->count)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("number of positions (%d) does not match number of columns after the line number (%d)",
                               count, plan->count),
                        errhint("Give one position for each column after the line number.")));
    for (int i = 0; i < count; ++i) {
        if (nulls[i])
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("position %d of kavrin_lines is NULL", i + 1)));
        text *written = DatumGetTextPP(texts[i]);
        const ConvertedPosition read =
            readConvertedPosition(VARDATA_ANY(written), static_cast<int32>(VARSIZE_ANY_EXHDR(written)));
        const MvPosition canonical = read.position;
        if (!mvHoldsLines(canonical))
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("position \"%s\" of kavrin_lines holds no lines", text_to_cstring(written)),
                            errdetail("The lines of an association are the values of a field (F) or the subvalues "
                                      "of a value (F.V).")));
        plan->positions[i] = canonical;
        if (read.converted)
            convertColumnRule(&plan->columns[i],
                              NameStr(TupleDescAttr(plan->desc, plan->columns[i].attribute)->attname), read.conversion);
    }
}

LinesPlan *makePlan(FunctionCallInfo fcinfo, TupleDesc expected, ArrayType *given, bool byteaRecord)
{
    MemoryContext context = AllocSetContextCreate(fcinfo->flinfo->fn_mcxt, "zorovudi lines", ALLOCSET_SMALL_SIZES);
    MemoryContext previous = MemoryContextSwitchTo(context);
    LinesPlan *plan = static_cast<LinesPlan *>(palloc0(sizeof(LinesPlan)));
    plan->context = context;
    plan->lineContext = AllocSetContextCreate(context, "zorovudi line", ALLOCSET_SMALL_SIZES);
    plan->expected = expected;
    plan->desc = CreateTupleDescCopy(expected);
    plan->positionsGiven = static_cast<ArrayType *>(palloc(VARSIZE(given)));
    std::memcpy(plan->positionsGiven, given, VARSIZE(given));
    plan->reader.context = context;
    plan->reader.byteaRecord = byteaRecord;

    const int natts = expected->natts;
    plan->natts = natts;
    plan->values = static_cast<Datum *>(palloc0(sizeof(Datum) * (natts + 1)));
    plan->nulls = static_cast<bool *>(palloc(sizeof(bool) * (natts + 1)));
    std::memset(plan->nulls, true, sizeof(bool) * (natts + 1));
    plan->columns = static_cast<ColumnRule *>(palloc(sizeof(ColumnRule) * (natts + 1)));
    plan->lineAttribute = -1;
    for (int i = 0; i < natts; ++i) {
        Form_pg_attribute attribute = TupleDescAttr(expected, i);
        if (attribute->attisdropped)
            continue;
        if (plan->lineAttribute < 0) {
            if (attribute->atttypid != INT4OID)
                refuseDefinition("the first column of kavrin_lines must be of type integer: the line number");
            plan->lineAttribute = i;
            continue;
        }
        ColumnRule *column = &plan->columns[plan->count++];
        makeColumnRule(attribute->atttypid, attribute->atttypmod, context, column);
        column->attribute = i;
        plan->bytes = plan->bytes || bytesColumn(*column);
        plan->allocates = plan->allocates || !bytesColumn(*column);
    }
    if (plan->lineAttribute < 0)
        refuseDefinition("kavrin_lines needs a column for the line number");

    const int32 count = plan->count;
    plan->positions = static_cast<MvPosition *>(palloc(sizeof(MvPosition) * (count + 1)));
    plan->order = static_cast<int32 *>(palloc(sizeof(int32) * (count + 1)));
    plan->ranges = static_cast<MvRange *>(palloc(sizeof(MvRange) * (count + 1)));
    plan->marks = static_cast<unsigned char *>(palloc(count + 1));
    plan->lists = static_cast<MvList *>(palloc(sizeof(MvList) * (count + 1)));
    plan->cursors = static_cast<MvCursor *>(palloc(sizeof(MvCursor) * (count + 1)));
    plan->parts = static_cast<MvRange *>(palloc(sizeof(MvRange) * (count + 1)));
    plan->present = static_cast<bool *>(palloc(count + 1));
    readPositions(given, plan);
    // A converted column is built from its shown form, not from its bytes.
    plan->bytes = false;
    plan->allocates = false;
    for (int32 i = 0; i < count; ++i) {
        plan->bytes = plan->bytes || bytesColumn(plan->columns[i]);
        plan->allocates = plan->allocates || !bytesColumn(plan->columns[i]);
    }
    for (int32 i = 0; i < count; ++i) {
        plan->marks[i] = mvElementMark(plan->positions[i]);
        // An array column splits its line's element one level further down.
        plan->columns[i].elementMark = mvElementMark(mvLinePosition(plan->positions[i], 1));
    }
    mvPositionOrder(plan->positions, count, plan->order);
    MemoryContextSwitchTo(previous);
    return plan;
}

LinesPlan *planFor(FunctionCallInfo fcinfo, TupleDesc expected, ArrayType *given, bool byteaRecord)
{
    LinesPlan *plan = static_cast<LinesPlan *>(fcinfo->flinfo->fn_extra);
    if (plan != nullptr && plan->expected == expected && VARSIZE(plan->positionsGiven) == VARSIZE(given) &&
        std::memcmp(plan->positionsGiven, given, VARSIZE(given)) == 0)
        return plan;
    LinesPlan *made = makePlan(fcinfo, expected, given, byteaRecord);
    if (plan != nullptr)
        MemoryContextDelete(plan->context);
    fcinfo->flinfo->fn_extra = made;
    return made;
}

// The line's text and bytea columns are built in one buffer reused from line
// to line, sized for the line before the first of them is written.
char *lineScratch(LinesPlan *plan)
{
    if (!plan->bytes)
        return nullptr;
    int64 need = 0;
    for (int32 i = 0; i < plan->count; ++i)
        if (bytesColumn(plan->columns[i]))
            need += MAXALIGN(VARHDRSZ + plan->parts[i].length);
    if (need > plan->scratchCapacity) {
        const int64 size = need > 2 * plan->scratchCapacity ? need : 2 * plan->scratchCapacity;
        if (plan->scratch != nullptr)
            pfree(plan->scratch);
        plan->scratch = static_cast<char *>(MemoryContextAllocHuge(plan->context, size));
        plan->scratchCapacity = size;
    }
    return plan->scratch;
}

Datum lines(FunctionCallInfo fcinfo, bool byteaRecord)
{
    if (PG_ARGISNULL(1))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("positions of kavrin_lines must not be NULL")));
    ReturnSetInfo *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo) || rsinfo->expectedDesc == nullptr)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("function returning record called in context that cannot accept type record"),
                        errhint("Call kavrin_lines in FROM with a column definition list.")));
    ArrayType *given = PG_GETARG_ARRAYTYPE_P(1);
    if ((rsinfo->allowedModes & SFRM_Materialize) == 0)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("materialize mode required, but it is not allowed in this context")));
    LinesPlan *plan = planFor(fcinfo, rsinfo->expectedDesc, given, byteaRecord);
    // The rows are the executor's descriptor's, which the plan copied: none is
    // made for each record, as InitMaterializedSRF would.
    MemoryContext perQuery = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    Tuplestorestate *store =
        tuplestore_begin_heap((rsinfo->allowedModes & SFRM_Materialize_Random) != 0, false, work_mem);
    MemoryContextSwitchTo(perQuery);
    rsinfo->returnMode = SFRM_Materialize;
    rsinfo->setResult = store;
    rsinfo->setDesc = nullptr;
    if (PG_ARGISNULL(0))
        return static_cast<Datum>(0);

    const Bytes record = argumentBytes(fcinfo, 0);
    mvLocatePositions(record.data, record.length, plan->positions, plan->order, plan->count, plan->ranges);
    MvLineWalk walk{plan->count, plan->lists, plan->cursors};
    mvBeginLines(plan->ranges, plan->marks, &walk);
    MemoryContext previous = MemoryContextSwitchTo(plan->lineContext);
    for (int32 line = 1; mvNextLine(record.data, &walk, plan->parts, plan->present); ++line) {
        CHECK_FOR_INTERRUPTS();
        plan->values[plan->lineAttribute] = Int32GetDatum(line);
        plan->nulls[plan->lineAttribute] = false;
        char *scratch = lineScratch(plan);
        for (int32 i = 0; i < plan->count; ++i) {
            ColumnRule *column = &plan->columns[i];
            if (column->array) {
                plan->values[column->attribute] = partArray(&plan->reader, column, record, plan->parts[i]);
                plan->nulls[column->attribute] = false;
            } else {
                const Bytes part{record.data + plan->parts[i].start, plan->parts[i].length};
                plan->values[column->attribute] =
                    partValue(&plan->reader, &column->value, part, &scratch, &plan->nulls[column->attribute]);
            }
        }
        tuplestore_putvalues(store, plan->desc, plan->values, plan->nulls);
        if (plan->allocates)
            MemoryContextReset(plan->lineContext);
    }
    MemoryContextSwitchTo(previous);
    return static_cast<Datum>(0);
}

} // namespace

// Not strict: a NULL record has no lines, and NULL positions are an error.
extern "C" Datum kavrin_lines(PG_FUNCTION_ARGS)
{
    return lines(fcinfo, false);
}

extern "C" Datum kavrin_lines_of_bytea(PG_FUNCTION_ARGS)
{
    return lines(fcinfo, true);
}
