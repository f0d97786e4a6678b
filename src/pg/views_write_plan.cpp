// kavrin_write_support: what the planner learns of a view's UPDATE rule. The
// rule passes kavrin_write every column's new value; for a column the
// statement does not set, that value is the view's own expression of the
// column over OLD's row (the server substitutes it for NEW's column), which
// the rule would compute and kavrin_write compare with the record, only to
// find it unchanged. Such an argument is replaced by a NULL and its flag by
// false ("not written"), so a one-column UPDATE reads and writes one part.
//
// Why it is sound: OLD's row is the version of the table's row that the
// statement writes (it is the same row, found by its key), except after a
// wait for another transaction, when the rules' test (kavrin_view_same)
// refuses the write unless the newest version reads as OLD did. So the
// view's expression over OLD is the column's current value.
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

// The function kavrin_view_key of the schema kavrin_write is in.
Oid keyFunctionBeside(Oid writeFunction)
{
    const char *schema = get_namespace_name(get_func_namespace(writeFunction));
    List *name = list_make2(makeString(pstrdup(schema)), makeString(pstrdup("kavrin_view_key")));
    Oid types[3] = {REGCLASSOID, REGCLASSOID, ANYOID};
    // Its variadic "any" is declared as one "any" argument.
    return LookupFuncName(name, 3, types, true);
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

FuncExpr *simplified(SupportRequestSimplify *request)
{
    PlannerInfo *root = request->root;
    FuncExpr *call = request->fcall;
    if (root == nullptr || root->parse == nullptr || root->parse->commandType != CMD_UPDATE)
        return nullptr;
    const int values = list_length(call->args) - kFirstValue;
    Node *changed = static_cast<Node *>(list_nth(call->args, kChangedArgument));
    if (values <= 0 || !IsA(changed, Const) || !reinterpret_cast<Const *>(changed)->constisnull)
        return nullptr;
    Datum *names;
    bool *nameNulls;
    int nameCount;
    if (!columnNames(static_cast<Node *>(list_nth(call->args, kNamesArgument)), &names, &nameNulls, &nameCount) ||
        nameCount != values)
        return nullptr;

    Search search{keyFunctionBeside(call->funcid), OldRow{}};
    if (!OidIsValid(search.keyFunction) || !findOldRow(reinterpret_cast<Node *>(root->parse->jointree), &search) ||
        !OidIsValid(search.found.table) || search.found.varno > static_cast<Index>(list_length(root->parse->rtable)))
        return nullptr;

    Relation view = relation_open(search.found.view, AccessShareLock);
    if (view->rd_rel->relkind != RELKIND_VIEW) {
        relation_close(view, AccessShareLock);
        return nullptr;
    }
    Query *definition = get_view_query(view);
    Datum *flags = static_cast<Datum *>(palloc0(sizeof(Datum) * values));
    bool *flagNulls = static_cast<bool *>(palloc(sizeof(bool) * values));
    List *args = list_copy(call->args);
    bool any = false;
    for (int i = 0; i < values; ++i) {
        flagNulls[i] = true;
        Node *given = static_cast<Node *>(list_nth(args, kFirstValue + i));
        Node *own = nameNulls[i] ? nullptr : columnOver(root, search.found, definition, TextDatumGetCString(names[i]));
        if (own == nullptr || !equal(own, given))
            continue;
        flags[i] = BoolGetDatum(false);
        flagNulls[i] = false;
        list_nth_cell(args, kFirstValue + i)->ptr_value =
            makeNullConst(exprType(given), exprTypmod(given), exprCollation(given));
        any = true;
    }
    relation_close(view, AccessShareLock);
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

} // namespace

extern "C" Datum kavrin_write_support(PG_FUNCTION_ARGS)
{
    Node *request = reinterpret_cast<Node *>(PG_GETARG_POINTER(0));
    if (!IsA(request, SupportRequestSimplify))
        PG_RETURN_POINTER(nullptr);
    PG_RETURN_POINTER(simplified(reinterpret_cast<SupportRequestSimplify *>(request)));
}
