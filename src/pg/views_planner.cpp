// What the planner learns of the rules of a view made by kavrin_create_view,
// through support functions that rewrite the rules' calls at plan time.
//
// After the server applies a rule, a view column the statement does not set
// is, in NEW, the view's own expression of the column over OLD's row. So:
// - kavrin_write_support: such a column's argument of kavrin_write is
//   replaced by a NULL and its flag by false ("not written"), so a
//   one-column UPDATE neither reads nor compares the others;
// - kavrin_set_support: kavrin_set(new.c, t.c), which sets a table column,
//   becomes t.c for such a column (it keeps its value, the newest one after
//   a wait) and new.c for any other;
// - kavrin_view_same_support: the test of a row that another transaction
//   changed compares only the columns of OLD that the statement still reads
//   (in its WHERE, in what it sets, in a join); the others may have changed
//   freely, as on a table, since nothing the statement computes depends on
//   them. A statement whose reads cannot all be seen here (a sublink, a
//   function or subquery in FROM, a check option) keeps every comparison.
//
// Why it is sound: OLD's row is the version of the table's row that the
// statement writes (it is the same row, found by its key), except after a
// wait for another transaction, when kavrin_view_same refuses the write
// unless every column the statement reads is as it read it. Every column it
// writes is then written on the newest record, and every one it does not
// write keeps the newest record's bytes.
//
// OLD's row is told apart from any other row of the table in the statement
// (UPDATE ... FROM the view again) by the key that the rule gives
// kavrin_view_key: only expressions over that relation count.

#include "frame.h"

extern "C" {
#include "access/relation.h"
#include "catalog/index.h"
#include "parser/parse_func.h"
#include "catalog/pg_type.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "nodes/pathnodes.h"
#include "nodes/supportnodes.h"
#include "optimizer/optimizer.h"
#include "parser/parsetree.h"
#include "rewrite/rewriteHandler.h"
#include "rewrite/rewriteManip.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"

PG_FUNCTION_INFO_V1(kavrin_write_support);
PG_FUNCTION_INFO_V1(kavrin_set);
PG_FUNCTION_INFO_V1(kavrin_set_support);
PG_FUNCTION_INFO_V1(kavrin_view_same_support);
}

#include <cstring>

namespace {

constexpr int kNamesArgument = 2;
constexpr int kChangedArgument = 3;
constexpr int kFirstValue = 4;

// The rule's call of kavrin_view_key: the view it names and the relation of
// OLD's row (the range table index of its key's Var).
struct OldRow {
    Oid view;
    Oid table;
    Index varno;
};

struct Search {
    Oid keyFunction;
    OldRow found;
};

bool findOldRow(Node *node, void *context)
{
    Search *search = static_cast<Search *>(context);
    if (node == nullptr)
        return false;
    if (IsA(node, FuncExpr)) {
        FuncExpr *call = reinterpret_cast<FuncExpr *>(node);
        if (call->funcid == search->keyFunction && list_length(call->args) >= 3) {
            Node *view = static_cast<Node *>(linitial(call->args));
            Node *index = static_cast<Node *>(lsecond(call->args));
            Node *key = static_cast<Node *>(lthird(call->args));
            if (IsA(view, Const) && !reinterpret_cast<Const *>(view)->constisnull && IsA(index, Const) &&
                !reinterpret_cast<Const *>(index)->constisnull && IsA(key, Var) &&
                reinterpret_cast<Var *>(key)->varlevelsup == 0) {
                search->found.view = DatumGetObjectId(reinterpret_cast<Const *>(view)->constvalue);
                search->found.table = IndexGetRelation(DatumGetObjectId(reinterpret_cast<Const *>(index)->constvalue), true);
                search->found.varno = reinterpret_cast<Var *>(key)->varno;
                return true;
            }
        }
    }
#if PG_VERSION_NUM >= 160000
    return expression_tree_walker(node, findOldRow, context);
#else
    // A walker is declared without its arguments before 16.
    return expression_tree_walker(node, reinterpret_cast<bool (*)()>(reinterpret_cast<void (*)()>(findOldRow)),
                                  context);
#endif
}

// A function of the extension's schema (the one `beside` is in); a
// variadic "any" is declared as one "any" argument.
Oid functionBeside(Oid beside, const char *function, int count, const Oid *types)
{
    const char *schema = get_namespace_name(get_func_namespace(beside));
    List *name = list_make2(makeString(pstrdup(schema)), makeString(pstrdup(function)));
    return LookupFuncName(name, count, types, true);
}

Oid keyFunctionBeside(Oid beside)
{
    const Oid types[3] = {REGCLASSOID, REGCLASSOID, ANYOID};
    return functionBeside(beside, "kavrin_view_key", 3, types);
}

// OLD's row of the UPDATE being planned, found by the rule's kavrin_view_key,
// or false.
bool oldRowOf(PlannerInfo *root, Oid beside, OldRow *old)
{
    if (root == nullptr || root->parse == nullptr || root->parse->commandType != CMD_UPDATE)
        return false;
    Search search{keyFunctionBeside(beside), OldRow{}};
    if (!OidIsValid(search.keyFunction) || !findOldRow(reinterpret_cast<Node *>(root->parse->jointree), &search) ||
        !OidIsValid(search.found.table) || search.found.varno < 1 ||
        search.found.varno > static_cast<Index>(list_length(root->parse->rtable)))
        return false;
    *old = search.found;
    return true;
}

// The view's definition, while it is open.
struct ViewDefinition {
    Relation view;
    Query *query;
};

bool openDefinition(Oid viewId, ViewDefinition *definition)
{
    definition->view = relation_open(viewId, AccessShareLock);
    if (definition->view->rd_rel->relkind != RELKIND_VIEW) {
        relation_close(definition->view, AccessShareLock);
        return false;
    }
    definition->query = get_view_query(definition->view);
    return true;
}

void closeDefinition(ViewDefinition *definition)
{
    relation_close(definition->view, AccessShareLock);
}

// The view's expression of column `name` over the relation `varno` of the
// statement: its own definition with the view's table put at varno; or, when
// the server kept the view as a subquery, that subquery's column.
Node *columnOver(PlannerInfo *root, const OldRow &old, Query *definition, const char *name)
{
    RangeTblEntry *entry = rt_fetch(old.varno, root->parse->rtable);
    ListCell *cell;
    int attribute = 0;
    TargetEntry *column = nullptr;
    foreach (cell, definition->targetList) {
        TargetEntry *target = static_cast<TargetEntry *>(lfirst(cell));
        ++attribute;
        if (!target->resjunk && target->resname != nullptr && std::strcmp(target->resname, name) == 0) {
            column = target;
            break;
        }
    }
    if (column == nullptr)
        return nullptr;
    if (entry->rtekind == RTE_SUBQUERY)
        return reinterpret_cast<Node *>(makeVar(old.varno, static_cast<AttrNumber>(attribute),
                                                exprType(reinterpret_cast<Node *>(column->expr)),
                                                exprTypmod(reinterpret_cast<Node *>(column->expr)),
                                                exprCollation(reinterpret_cast<Node *>(column->expr)), 0));
    if (entry->rtekind != RTE_RELATION || entry->relid != old.table)
        return nullptr;
    int viewTable = 0;
    int index = 0;
    foreach (cell, definition->rtable) {
        ++index;
        RangeTblEntry *own = static_cast<RangeTblEntry *>(lfirst(cell));
        if (own->rtekind == RTE_RELATION && own->relid == old.table) {
            if (viewTable != 0)
                return nullptr; // the table twice: not a view of kavrin_create_view
            viewTable = index;
        }
    }
    if (viewTable == 0)
        return nullptr;
    Node *expression = static_cast<Node *>(copyObjectImpl(column->expr));
    ChangeVarNodes(expression, viewTable, static_cast<int>(old.varno), 0);
    return eval_const_expressions(root, expression);
}

// The names the rule passes, or null when they are not a constant array.
bool columnNames(Node *argument, Datum **names, bool **nulls, int *count)
{
    if (!IsA(argument, Const) || reinterpret_cast<Const *>(argument)->constisnull)
        return false;
    deconstruct_array(DatumGetArrayTypeP(reinterpret_cast<Const *>(argument)->constvalue), TEXTOID, -1, false,
                      TYPALIGN_INT, names, nulls, count);
    return true;
}

FuncExpr *writeSimplified(SupportRequestSimplify *request)
{
    PlannerInfo *root = request->root;
    FuncExpr *call = request->fcall;
    const int values = list_length(call->args) - kFirstValue;
    if (values <= 0)
        return nullptr;
    Node *changed = static_cast<Node *>(list_nth(call->args, kChangedArgument));
    if (!IsA(changed, Const) || !reinterpret_cast<Const *>(changed)->constisnull)
        return nullptr;
    Datum *names;
    bool *nameNulls;
    int nameCount;
    OldRow old;
    if (!columnNames(static_cast<Node *>(list_nth(call->args, kNamesArgument)), &names, &nameNulls, &nameCount) ||
        nameCount != values || !oldRowOf(root, call->funcid, &old))
        return nullptr;
    ViewDefinition definition;
    if (!openDefinition(old.view, &definition))
        return nullptr;
    Datum *flags = static_cast<Datum *>(palloc0(sizeof(Datum) * values));
    bool *flagNulls = static_cast<bool *>(palloc(sizeof(bool) * values));
    List *args = list_copy(call->args);
    bool any = false;
    for (int i = 0; i < values; ++i) {
        flagNulls[i] = true;
        Node *given = static_cast<Node *>(list_nth(args, kFirstValue + i));
        Node *own = nameNulls[i] ? nullptr : columnOver(root, old, definition.query, TextDatumGetCString(names[i]));
        if (own == nullptr || !equal(own, given))
            continue;
        flags[i] = BoolGetDatum(false);
        flagNulls[i] = false;
        list_nth_cell(args, kFirstValue + i)->ptr_value =
            makeNullConst(exprType(given), exprTypmod(given), exprCollation(given));
        any = true;
    }
    closeDefinition(&definition);
    if (!any)
        return nullptr;

    int dims[1] = {values};
    int lbs[1] = {1};
    ArrayType *array = construct_md_array(flags, flagNulls, 1, dims, lbs, BOOLOID, 1, true, TYPALIGN_CHAR);
    list_nth_cell(args, kChangedArgument)->ptr_value =
        makeConst(BOOLARRAYOID, -1, InvalidOid, -1, PointerGetDatum(array), false, false);
    FuncExpr *result = static_cast<FuncExpr *>(copyObjectImpl(call));
    result->args = args;
    return result;
}

// kavrin_set(new.c, t.c): t.c when new.c is the view's own expression of
// the column over OLD's row (the statement does not set it), else new.c.
// The column's name is that of t.c's attribute in the table.
// An argument in the call's place: of the call's type, as a domain or a
// polymorphic result may differ from it.
Node *inPlaceOf(const FuncExpr *call, Node *argument)
{
    if (exprType(argument) == call->funcresulttype)
        return argument;
    return reinterpret_cast<Node *>(
        makeRelabelType(reinterpret_cast<Expr *>(argument), call->funcresulttype, -1, call->funccollid,
                        COERCE_IMPLICIT_CAST));
}

Node *setSimplified(SupportRequestSimplify *request)
{
    FuncExpr *call = request->fcall;
    if (list_length(call->args) != 2)
        return nullptr;
    Node *given = static_cast<Node *>(linitial(call->args));
    Node *current = static_cast<Node *>(lsecond(call->args));
    OldRow old;
    if (!IsA(current, Var) || !oldRowOf(request->root, call->funcid, &old))
        return inPlaceOf(call, given);
    const Var *column = reinterpret_cast<const Var *>(current);
    const char *name = get_attname(old.table, column->varattno, true);
    ViewDefinition definition;
    if (name == nullptr || !openDefinition(old.view, &definition))
        return inPlaceOf(call, given);
    Node *own = columnOver(request->root, old, definition.query, name);
    const bool unset = own != nullptr && equal(own, given);
    closeDefinition(&definition);
    return inPlaceOf(call, unset ? current : given);
}

// ---- kavrin_view_same -------------------------------------------------------

struct Reads {
    Oid same;         // kavrin_view_same, whose own arguments do not count
    Oid key;          // kavrin_view_key, likewise
    List *old;        // the OLD expressions compared
    bool *read;       // for each, whether the statement reads it
};

bool findReads(Node *node, void *context)
{
    Reads *reads = static_cast<Reads *>(context);
    if (node == nullptr)
        return false;
    if (IsA(node, FuncExpr)) {
        const Oid function = reinterpret_cast<FuncExpr *>(node)->funcid;
        if (function == reads->same || function == reads->key)
            return false;
    }
    ListCell *cell;
    int i = 0;
    foreach (cell, reads->old) {
        if (!reads->read[i] && equal(lfirst(cell), node))
            reads->read[i] = true;
        ++i;
    }
#if PG_VERSION_NUM >= 160000
    return expression_tree_walker(node, findReads, context);
#else
    return expression_tree_walker(node, reinterpret_cast<bool (*)()>(reinterpret_cast<void (*)()>(findReads)),
                                  context);
#endif
}

// Whether every relation the statement reads from is a table (no function,
// VALUES or subquery whose expressions findReads would not see), walking its
// join tree: the range table still holds the subqueries the server has
// pulled up into it.
bool onlyTables(Node *node, const Query *query)
{
    if (node == nullptr)
        return true;
    if (IsA(node, RangeTblRef))
        return rt_fetch(reinterpret_cast<RangeTblRef *>(node)->rtindex, query->rtable)->rtekind == RTE_RELATION;
    if (IsA(node, FromExpr)) {
        ListCell *cell;
        foreach (cell, reinterpret_cast<FromExpr *>(node)->fromlist)
            if (!onlyTables(static_cast<Node *>(lfirst(cell)), query))
                return false;
        return true;
    }
    if (IsA(node, JoinExpr))
        return onlyTables(reinterpret_cast<JoinExpr *>(node)->larg, query) &&
               onlyTables(reinterpret_cast<JoinExpr *>(node)->rarg, query);
    return false;
}

// Whether every read of the statement is in its target list, RETURNING and
// join tree, where findReads looks.
bool readsAllVisible(const Query *query)
{
    if (query->hasSubLinks || query->withCheckOptions != NIL || query->cteList != NIL)
        return false;
    return onlyTables(reinterpret_cast<Node *>(query->jointree), query);
}

// kavrin_view_same(view, current..., old...) with only the pairs whose OLD
// expression the statement reads; true when it reads none of them.
Node *sameSimplified(SupportRequestSimplify *request)
{
    PlannerInfo *root = request->root;
    FuncExpr *call = request->fcall;
    const int compared = list_length(call->args) - 1;
    OldRow old;
    if (compared <= 0 || compared % 2 != 0 || !oldRowOf(root, call->funcid, &old) ||
        !readsAllVisible(root->parse))
        return nullptr;
    const int pairs = compared / 2;
    Reads reads{call->funcid, keyFunctionBeside(call->funcid), NIL,
                static_cast<bool *>(palloc0(sizeof(bool) * pairs))};
    for (int i = 0; i < pairs; ++i)
        reads.old = lappend(reads.old, list_nth(call->args, 1 + pairs + i));
    findReads(reinterpret_cast<Node *>(root->parse->targetList), &reads);
    findReads(reinterpret_cast<Node *>(root->parse->returningList), &reads);
    findReads(reinterpret_cast<Node *>(root->parse->jointree), &reads);
    List *current = NIL;
    List *kept = NIL;
    for (int i = 0; i < pairs; ++i) {
        if (!reads.read[i])
            continue;
        current = lappend(current, list_nth(call->args, 1 + i));
        kept = lappend(kept, list_nth(call->args, 1 + pairs + i));
    }
    if (kept == NIL)
        return reinterpret_cast<Node *>(makeBoolConst(true, false));
    if (list_length(kept) == pairs)
        return nullptr;
    FuncExpr *result = static_cast<FuncExpr *>(copyObjectImpl(call));
    result->args = list_concat(list_make1(linitial(call->args)), list_concat(current, kept));
    return reinterpret_cast<Node *>(result);
}

} // namespace

extern "C" Datum kavrin_write_support(PG_FUNCTION_ARGS)
{
    Node *request = reinterpret_cast<Node *>(PG_GETARG_POINTER(0));
    if (!IsA(request, SupportRequestSimplify))
        PG_RETURN_POINTER(nullptr);
    PG_RETURN_POINTER(writeSimplified(reinterpret_cast<SupportRequestSimplify *>(request)));
}

// kavrin_set(value anyelement, current anyelement): value. The planner makes
// it one of its arguments (kavrin_set_support); called, it is the first.
extern "C" Datum kavrin_set(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    PG_RETURN_DATUM(PG_GETARG_DATUM(0));
}

extern "C" Datum kavrin_set_support(PG_FUNCTION_ARGS)
{
    Node *request = reinterpret_cast<Node *>(PG_GETARG_POINTER(0));
    if (!IsA(request, SupportRequestSimplify))
        PG_RETURN_POINTER(nullptr);
    PG_RETURN_POINTER(setSimplified(reinterpret_cast<SupportRequestSimplify *>(request)));
}

extern "C" Datum kavrin_view_same_support(PG_FUNCTION_ARGS)
{
    Node *request = reinterpret_cast<Node *>(PG_GETARG_POINTER(0));
    if (!IsA(request, SupportRequestSimplify))
        PG_RETURN_POINTER(nullptr);
    PG_RETURN_POINTER(sameSimplified(reinterpret_cast<SupportRequestSimplify *>(request)));
}
