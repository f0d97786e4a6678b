// kavrin_has(rec, field, value): whether some value of a field is value, as
// kavrin_split(rec, field) @> ARRAY[value] is, NULLs included (a NULL value
// is held by no record), and what the planner is told of it.
//
// Without an index it is one pass over the record, building no array. Where
// the table has a GIN index on kavrin_split(rec, field) the support function
// hands the planner that containment in its place when the call is
// simplified, so that the planner sees the index's own expression: the index
// scan, its estimates and the recheck are those of the written-out form. The
// planner asks for an index condition (SupportRequestIndexCondition) only
// when an argument of the call is an index's column, and no argument of
// kavrin_has is kavrin_split(rec, field), so that request would never come.
// Elsewhere it answers the selectivity request with the containment's own
// estimate, from the statistics of kavrin_split(rec, field) where there are
// any (from kavrin_create_statistics).

#include "records/has.h"
#include "records/values.h"

#include "planner.h"

extern "C" {
#include "access/genam.h"
#include "access/table.h"
#include "catalog/pg_am_d.h"
#include "catalog/pg_operator_d.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "nodes/pathnodes.h"
#include "nodes/supportnodes.h"
#include "optimizer/optimizer.h"
#include "optimizer/plancat.h"
#include "parser/parsetree.h"
#include "utils/fmgrprotos.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relcache.h"

PG_FUNCTION_INFO_V1(kavrin_has);
PG_FUNCTION_INFO_V1(kavrin_has_bytea);
PG_FUNCTION_INFO_V1(kavrin_has_support);
}

namespace {

// Whether the text form may compare bytes: under a deterministic collation
// text is equal exactly when its bytes are. Looked up once for each
// collation a call site meets.
struct CollationSeen {
    Oid collation;
    bool bytewise;
};

bool bytewise(FunctionCallInfo fcinfo)
{
    const Oid collation = PG_GET_COLLATION();
    CollationSeen *seen = static_cast<CollationSeen *>(fcinfo->flinfo->fn_extra);
    if (seen == nullptr) {
        seen = static_cast<CollationSeen *>(MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, sizeof(CollationSeen)));
        seen->collation = InvalidOid;
        seen->bytewise = false;
        fcinfo->flinfo->fn_extra = seen;
    }
    if (seen->collation != collation || !OidIsValid(collation)) {
        seen->collation = collation;
        // No collation: texteq raises the error that @> raises.
        seen->bytewise = OidIsValid(collation) && get_collation_isdeterministic(collation);
    }
    return seen->bytewise;
}

// The values compared as the array's elements are under a nondeterministic
// collation, by texteq.
bool hasByCollation(FunctionCallInfo fcinfo, Bytes record)
{
    const MvList list = mvListOf(record.data, record.length, PG_GETARG_INT32(1), 0);
    MvCursor cursor = mvFirst(list);
    int32 start;
    int32 length;
    while (mvNext(record.data, list, &cursor, &start, &length)) {
        const Datum element = varlenaFrom(Bytes{record.data + start, length});
        const bool equal =
            DatumGetBool(DirectFunctionCall2Coll(texteq, PG_GET_COLLATION(), element, PG_GETARG_DATUM(2)));
        pfree(DatumGetPointer(element));
        if (equal)
            return true;
    }
    return false;
}

// Not strict, so that a NULL value gives false as ARRAY[NULL] is held by no
// array; a NULL record or field gives NULL as kavrin_split does.
Datum has(FunctionCallInfo fcinfo, bool text)
{
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        PG_RETURN_NULL();
    if (PG_ARGISNULL(2))
        PG_RETURN_BOOL(false);
    const Bytes record = argumentBytes(fcinfo, 0);
    if (text && !bytewise(fcinfo))
        PG_RETURN_BOOL(hasByCollation(fcinfo, record));
    const Bytes value = argumentBytes(fcinfo, 2);
    PG_RETURN_BOOL(mvHasValue(record.data, record.length, PG_GETARG_INT32(1), value.data, value.length));
}

// ---- The planner ------------------------------------------------------------

// kavrin_split(record, field, 0) @> ARRAY[value], compared under the call's
// collation; the array folded into a constant where value is one.
Expr *containment(PlannerInfo *root, FuncExpr *split, Node *value, Oid collation)
{
    ArrayExpr *array = makeNode(ArrayExpr);
    array->element_typeid = exprType(value);
    array->array_typeid = get_array_type(array->element_typeid);
    array->array_collid = exprCollation(value);
    array->elements = list_make1(value);
    array->multidims = false;
    array->location = -1;
    Expr *clause = make_opclause(
        OID_ARRAY_CONTAINS_OP, BOOLOID, false, reinterpret_cast<Expr *>(split),
        reinterpret_cast<Expr *>(eval_const_expressions(root, reinterpret_cast<Node *>(array))), InvalidOid, collation);
    set_opfuncid(reinterpret_cast<OpExpr *>(clause));
    return clause;
}

// Whether an index expression is split's call on column `column` of the
// table, with the same field and value numbers.
bool sameSplit(Node *expression, const FuncExpr *split, AttrNumber column)
{
    if (!IsA(expression, FuncExpr))
        return false;
    const FuncExpr *indexed = reinterpret_cast<const FuncExpr *>(expression);
    if (indexed->funcid != split->funcid || list_length(indexed->args) != 3)
        return false;
    const Node *record = strippedRecord(static_cast<Node *>(linitial(indexed->args)));
    return IsA(record, Var) && reinterpret_cast<const Var *>(record)->varattno == column &&
           equal(lsecond(indexed->args), lsecond(split->args)) && equal(lthird(indexed->args), lthird(split->args));
}

// Whether the table has a valid GIN index with a column on split whose
// operator family has @> and whose collation is the call's, as the planner
// needs to take it. The indexes are opened with the lock the planner takes
// on them next.
bool hasSplitIndex(const RangeTblEntry *rte, AttrNumber column, const FuncExpr *split, Oid collation)
{
    Relation table = table_open(rte->relid, NoLock);
    List *indexes = RelationGetIndexList(table);
    bool found = false;
    ListCell *cell;
    foreach (cell, indexes) {
        Relation index = index_open(lfirst_oid(cell), rte->rellockmode);
        if (index->rd_rel->relam == GIN_AM_OID && index->rd_index->indisvalid) {
            List *expressions = RelationGetIndexExpressions(index);
            ListCell *next = list_head(expressions);
            for (int i = 0; i < index->rd_index->indnkeyatts && next != nullptr && !found; ++i) {
                if (index->rd_index->indkey.values[i] != 0)
                    continue;
                Node *expression = static_cast<Node *>(lfirst(next));
                next = lnext(expressions, next);
                found = sameSplit(expression, split, column) && index->rd_indcollation[i] == collation &&
                        op_in_opfamily(OID_ARRAY_CONTAINS_OP, index->rd_opfamily[i]);
            }
        }
        index_close(index, NoLock);
        if (found)
            break;
    }
    list_free(indexes);
    table_close(table, NoLock);
    return found;
}

// The containment in place of the call, where the call's record is a column
// of a table of this query, its field a constant, and the table has the index.
Node *simplified(SupportRequestSimplify *request)
{
    const FuncExpr *call = request->fcall;
    if (request->root == nullptr || list_length(call->args) != 3)
        return nullptr;
    Node *record = static_cast<Node *>(linitial(call->args));
    Node *field = static_cast<Node *>(lsecond(call->args));
    const Node *column = strippedRecord(record);
    if (!IsA(column, Var) || !IsA(field, Const) || reinterpret_cast<const Const *>(field)->constisnull)
        return nullptr;
    const Var *var = reinterpret_cast<const Var *>(column);
    const List *rtable = request->root->parse->rtable;
    if (var->varlevelsup != 0 || var->varno < 1 || var->varno > list_length(rtable))
        return nullptr;
    const RangeTblEntry *rte = rt_fetch(var->varno, rtable);
    if (rte->rtekind != RTE_RELATION)
        return nullptr;
    FuncExpr *split =
        recordCall(call->funcid, "kavrin_split", record, field, reinterpret_cast<Node *>(integerConst(0)));
    if (split == nullptr || !hasSplitIndex(rte, var->varattno, split, call->inputcollid))
        return nullptr;
    return reinterpret_cast<Node *>(
        containment(request->root, split, static_cast<Node *>(lthird(call->args)), call->inputcollid));
}

SupportRequestSelectivity *estimated(SupportRequestSelectivity *request)
{
    if (list_length(request->args) != 3)
        return nullptr;
    FuncExpr *split =
        recordCall(request->funcid, "kavrin_split", static_cast<Node *>(linitial(request->args)),
                   static_cast<Node *>(lsecond(request->args)), reinterpret_cast<Node *>(integerConst(0)));
    if (split == nullptr)
        return nullptr;
    const OpExpr *clause = reinterpret_cast<const OpExpr *>(
        containment(request->root, split, static_cast<Node *>(lthird(request->args)), request->inputcollid));
    request->selectivity = request->is_join
                               ? join_selectivity(request->root, OID_ARRAY_CONTAINS_OP, clause->args,
                                                  request->inputcollid, request->jointype, request->sjinfo)
                               : restriction_selectivity(request->root, OID_ARRAY_CONTAINS_OP, clause->args,
                                                         request->inputcollid, request->varRelid);
    return request;
}

} // namespace

extern "C" Datum kavrin_has(PG_FUNCTION_ARGS)
{
    return has(fcinfo, true);
}

extern "C" Datum kavrin_has_bytea(PG_FUNCTION_ARGS)
{
    return has(fcinfo, false);
}

extern "C" Datum kavrin_has_support(PG_FUNCTION_ARGS)
{
    Node *request = reinterpret_cast<Node *>(PG_GETARG_POINTER(0));
    if (IsA(request, SupportRequestSimplify))
        PG_RETURN_POINTER(simplified(reinterpret_cast<SupportRequestSimplify *>(request)));
    if (IsA(request, SupportRequestSelectivity))
        PG_RETURN_POINTER(estimated(reinterpret_cast<SupportRequestSelectivity *>(request)));
    PG_RETURN_POINTER(nullptr);
}
