// How many rows a set-returning function over the parts of a record gives
// for each record: as many as kavrin_count counts. The support function
// tells the planner
// - the count itself, for a constant record;
// - the mean of kavrin_count(rec, field, value) over the table, from its
//   statistics, where an expression index or extended statistics on that
//   expression have them (kavrin_create_statistics makes them);
// - else the mean number of distinct values of kavrin_split(rec, field,
//   value), from its statistics (a GIN index on it, or
//   kavrin_create_statistics');
// - else nothing, and the planner takes the ROWS the function declares.

#include "records/values.h"

#include "planner.h"

extern "C" {
#include "catalog/pg_statistic.h"
#include "catalog/pg_type_d.h"
#include "nodes/pathnodes.h"
#include "nodes/supportnodes.h"
#include "utils/lsyscache.h"
#include "utils/selfuncs.h"

PG_FUNCTION_INFO_V1(kavrin_rows_support);
}

#include <algorithm>
#include <cstring>

namespace {

// The functions whose rows are the elements of a list, and which of their
// arguments select it. A function of rows over several fields (the lines of
// an association, as many as its longest field has values) would take an
// entry naming its positions argument, and the most of its fields' counts
// as its rows.
struct CountedRows {
    const char *function;
    int record;
    int field;
    int value; // -1: none, the values of the field
};

const CountedRows kCountedRows[] = {
    {"kavrin_values", 0, 1, 2},
};

const CountedRows *countedRowsOf(Oid function)
{
    const char *name = get_func_name(function);
    for (const CountedRows &rows : kCountedRows)
        if (name != nullptr && std::strcmp(name, rows.function) == 0)
            return &rows;
    return nullptr;
}

bool isNumber(const Node *node)
{
    return IsA(node, Const) && !reinterpret_cast<const Const *>(node)->constisnull;
}

int32 numberOf(const Node *node)
{
    return DatumGetInt32(reinterpret_cast<const Const *>(node)->constvalue);
}

// The list of a constant record, counted. A NULL record gives no rows.
bool exactCount(const Node *record, const Node *field, const Node *value, double *rows)
{
    if (!IsA(record, Const) || !isNumber(field) || !isNumber(value))
        return false;
    const Const *constant = reinterpret_cast<const Const *>(record);
    if (constant->constisnull) {
        *rows = 0;
        return true;
    }
    const varlena *bytes = PG_DETOAST_DATUM_PACKED(constant->constvalue);
    // Field and value 0 list the values of field 1, where they would count fields.
    const int32 f = numberOf(field) == 0 && numberOf(value) == 0 ? 1 : numberOf(field);
    *rows = mvCount(VARDATA_ANY(bytes), static_cast<int32>(VARSIZE_ANY_EXHDR(bytes)), f, numberOf(value));
    return true;
}

// The mean of an integer expression over the table's rows, NULL as 0: the
// most common values by their frequencies, the rest as the histogram's
// buckets (or, without one, as the common values).
bool meanOf(HeapTuple tuple, double *mean)
{
    const double nonNull = 1.0 - reinterpret_cast<Form_pg_statistic>(GETSTRUCT(tuple))->stanullfrac;
    double mass = 0;
    double sum = 0;
    AttStatsSlot slot;
    if (get_attstatsslot(&slot, tuple, STATISTIC_KIND_MCV, InvalidOid, ATTSTATSSLOT_VALUES | ATTSTATSSLOT_NUMBERS)) {
        for (int i = 0; i < slot.nvalues && i < slot.nnumbers; ++i) {
            sum += DatumGetInt32(slot.values[i]) * static_cast<double>(slot.numbers[i]);
            mass += slot.numbers[i];
        }
        free_attstatsslot(&slot);
    }
    const double rest = nonNull - mass;
    bool histogram = false;
    if (rest > 0 && get_attstatsslot(&slot, tuple, STATISTIC_KIND_HISTOGRAM, InvalidOid, ATTSTATSSLOT_VALUES)) {
        if (slot.nvalues >= 2) {
            double buckets = 0;
            for (int i = 1; i < slot.nvalues; ++i)
                buckets += (DatumGetInt32(slot.values[i - 1]) + static_cast<double>(DatumGetInt32(slot.values[i]))) / 2;
            sum += rest * buckets / (slot.nvalues - 1);
            histogram = true;
        }
        free_attstatsslot(&slot);
    }
    if (!histogram && mass <= 0)
        return false;
    if (!histogram && rest > 0)
        sum += rest * sum / mass;
    *mean = sum;
    return true;
}

// The mean number of distinct elements of an array expression, NULL as 0:
// the last number of its histogram of distinct counts.
bool distinctElementsOf(HeapTuple tuple, double *mean)
{
    AttStatsSlot slot;
    if (!get_attstatsslot(&slot, tuple, STATISTIC_KIND_DECHIST, InvalidOid, ATTSTATSSLOT_NUMBERS))
        return false;
    const bool known = slot.nnumbers > 0;
    if (known)
        *mean = slot.numbers[slot.nnumbers - 1] *
                (1.0 - reinterpret_cast<Form_pg_statistic>(GETSTRUCT(tuple))->stanullfrac);
    free_attstatsslot(&slot);
    return known;
}

// What the statistics of name(record, field, value) give, by `read`.
bool fromStatistics(PlannerInfo *root, Oid beside, const char *name, Node *record, Node *field, Node *value,
                    bool (*read)(HeapTuple, double *), double *rows)
{
    FuncExpr *call = recordCall(beside, name, record, field, value);
    if (call == nullptr)
        return false;
    VariableStatData data;
    examine_variable(root, reinterpret_cast<Node *>(call), 0, &data);
    const bool known = HeapTupleIsValid(data.statsTuple) && read(data.statsTuple, rows);
    ReleaseVariableStats(data);
    return known;
}

bool estimatedCount(PlannerInfo *root, Oid beside, Node *record, Node *field, Node *value, double *rows)
{
    // Statistics belong to a table of this query level that the planner has
    // set up; only such a table's expressions have any.
    const Node *column = strippedRecord(record);
    if (root == nullptr || !IsA(column, Var))
        return false;
    const Var *var = reinterpret_cast<const Var *>(column);
    if (var->varlevelsup != 0 || var->varno < 1 || var->varno >= root->simple_rel_array_size ||
        root->simple_rel_array[var->varno] == nullptr)
        return false;
    // As in exactCount: kavrin_count(rec, 0) would count fields.
    if (isNumber(field) && numberOf(field) == 0 && isNumber(value) && numberOf(value) == 0)
        field = reinterpret_cast<Node *>(integerConst(1));
    return fromStatistics(root, beside, "kavrin_count", record, field, value, meanOf, rows) ||
           fromStatistics(root, beside, "kavrin_split", record, field, value, distinctElementsOf, rows);
}

} // namespace

extern "C" Datum kavrin_rows_support(PG_FUNCTION_ARGS)
{
    Node *raw = reinterpret_cast<Node *>(PG_GETARG_POINTER(0));
    if (!IsA(raw, SupportRequestRows))
        PG_RETURN_POINTER(nullptr);
    SupportRequestRows *request = reinterpret_cast<SupportRequestRows *>(raw);
    const CountedRows *counted = countedRowsOf(request->funcid);
    if (counted == nullptr || request->node == nullptr || !IsA(request->node, FuncExpr))
        PG_RETURN_POINTER(nullptr);
    const List *args = reinterpret_cast<const FuncExpr *>(request->node)->args;
    const int needed = std::max(counted->record, std::max(counted->field, counted->value)) + 1;
    if (list_length(args) < needed)
        PG_RETURN_POINTER(nullptr);
    Node *record = static_cast<Node *>(list_nth(args, counted->record));
    Node *field = static_cast<Node *>(list_nth(args, counted->field));
    Node *value = counted->value < 0 ? reinterpret_cast<Node *>(integerConst(0))
                                     : static_cast<Node *>(list_nth(args, counted->value));
    double rows;
    if (exactCount(record, field, value, &rows) ||
        estimatedCount(request->root, request->funcid, record, field, value, &rows)) {
        request->rows = rows;
        PG_RETURN_POINTER(request);
    }
    PG_RETURN_POINTER(nullptr);
}
