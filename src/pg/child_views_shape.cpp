// A child view's definition read back: the table it reads (and whether ONLY),
// the record column, the positions and types of kavrin_lines' columns, the
// key columns it starts with and the key's index that its WHERE names. Each
// is checked, so that a view that was replaced by something else is refused
// rather than written through.

#include "records/lines.h"
#include "records/positions.h"

#include "child_views.h"

extern "C" {
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/stratnum.h"
#include "catalog/pg_am.h"
#include "catalog/pg_class.h"
#include "catalog/pg_index.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "nodes/nodeFuncs.h"
#include "nodes/parsenodes.h"
#include "optimizer/optimizer.h"
#include "parser/parsetree.h"
#include "rewrite/rewriteHandler.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
}

#include <cstring>

namespace {

// Each failed check ends here with the same message and its own detail. As ERROR does not return,
// the code after a check may rely on what it tested.
[[noreturn]] void notChildView(Relation view, const char *why)
{
    ereport(ERROR,
            (errcode(ERRCODE_WRONG_OBJECT_TYPE),
             errmsg("\"%s\" is not a child view made by kavrin_create_child_view", RelationGetRelationName(view)),
             errdetail("%s", why)));
}

// The schema is compared as well, so a function of the same name elsewhere does not count. An oid
// without a function gives a null name, which must not reach strcmp.
bool isFunction(Oid function, Oid schema, const char *name)
{
    const char *found = get_func_name(function);
    return found != nullptr && std::strcmp(found, name) == 0 && get_func_namespace(function) == schema;
}

// The index that kavrin_child_key names in the view's WHERE.
struct KeySearch {
    // The schema is given by the caller; findKeyIndex sets the index only when it returns true.
    Oid schema;
    Oid index;
};

// A tree walker: true stops the walk, false goes on to the children. The first call with a
// constant, non-null argument therefore decides, and a call with another argument is walked past
// like other nodes. A view without a WHERE gives a null node and so false.
bool findKeyIndex(Node *node, void *context)
{
    KeySearch *search = static_cast<KeySearch *>(context);
    if (node == nullptr)
        return false;
    if (IsA(node, FuncExpr)) {
        FuncExpr *call = reinterpret_cast<FuncExpr *>(node);
        if (isFunction(call->funcid, search->schema, "kavrin_child_key") && list_length(call->args) == 1) {
            Node *argument = static_cast<Node *>(linitial(call->args));
            if (IsA(argument, Const) && !reinterpret_cast<Const *>(argument)->constisnull) {
                search->index = DatumGetObjectId(reinterpret_cast<Const *>(argument)->constvalue);
                return true;
            }
        }
    }
#if PG_VERSION_NUM >= 160000
    return expression_tree_walker(node, findKeyIndex, context);
#else
    // These servers declare the walker's parameter without its arguments, which C++ reads as a
    // function taking none, so the two-argument function has to be cast to it.
    return expression_tree_walker(node, reinterpret_cast<bool (*)()>(reinterpret_cast<void (*)()>(findKeyIndex)),
                                  context);
#endif
}

// OPERATOR(schema.=) of the index's btree equality for one of its columns.
const char *keyEquality(Relation index, int column)
{
    const Oid type = index->rd_opcintype[column];
    const Oid op = get_opfamily_member(index->rd_opfamily[column], type, type, BTEqualStrategyNumber);
    if (!OidIsValid(op))
        return nullptr;
    HeapTuple tuple = SearchSysCache1(OPEROID, ObjectIdGetDatum(op));
    if (!HeapTupleIsValid(tuple))
        return nullptr;
    Form_pg_operator form = reinterpret_cast<Form_pg_operator>(GETSTRUCT(tuple));
    // Written with its schema, the operator does not depend on the search_path in force when the
    // text is used: for an integer column it is OPERATOR(pg_catalog.=).
    const char *written =
        psprintf("OPERATOR(%s.%s)", quote_identifier(get_namespace_name(form->oprnamespace)), NameStr(form->oprname));
    // The form points into the cached tuple, so the text is built before the release.
    ReleaseSysCache(tuple);
    return written;
}

// Gives null for anything but a bare column of this query's own level: a cast or an expression is
// no column, and a Var of an outer query would have its varno looked up in the wrong range table.
const Var *plainVar(const Node *node)
{
    if (node == nullptr || !IsA(node, Var))
        return nullptr;
    const Var *var = reinterpret_cast<const Var *>(node);
    return var->varlevelsup == 0 ? var : nullptr;
}

// Whether the index's equality for column i holds only for equal bytes: the
// default btree equality of integers, dates, booleans, uuids, and of text
// in a deterministic collation.
bool imageEquality(Relation index, int i)
{
    const Oid type = index->rd_opcintype[i];
    // Another operator class may bring an equality of its own, so the list of types below holds
    // only for the type's default family.
    const Oid opclass = GetDefaultOpClass(type, BTREE_AM_OID);
    if (!OidIsValid(opclass) || get_opclass_family(opclass) != index->rd_opfamily[i])
        return false;
    switch (type) {
    case INT2OID:
    case INT4OID:
    case INT8OID:
    case OIDOID:
    case DATEOID:
    case BOOLOID:
    case UUIDOID:
        return true;
    case TEXTOID:
    case VARCHAROID:
        // A nondeterministic collation may call strings with different bytes equal.
        return OidIsValid(index->rd_indcollation[i]) && get_collation_isdeterministic(index->rd_indcollation[i]);
    default:
        // For instance, numeric 1.0 and 1.00 are equal with different bytes. Answering false costs
        // insertRow a lookup of the row; answering true wrongly would split one record's changes
        // between two pending records.
        return false;
    }
}

// Needs the table, keyIndex and keyCount set, and the first keyCount targets already proved to be
// plain columns, since it casts them to Var untested.
void readKey(Relation viewRelation, ChildView *view, const List *targets)
{
    Relation index = index_open(view->keyIndex, AccessShareLock);
    Form_pg_index form = index->rd_index;
    // Only key columns are counted: a unique index on (a, b) INCLUDE (c) fits a view with two key
    // columns.
    if (form->indrelid != view->table || !form->indisunique || form->indnkeyatts != view->keyCount)
        notChildView(viewRelation, "The index its WHERE names is not a unique index of its first columns.");
    view->keyAttributes = static_cast<AttrNumber *>(palloc(sizeof(AttrNumber) * view->keyCount));
    view->keyTypes = static_cast<Oid *>(palloc(sizeof(Oid) * view->keyCount));
    view->keyLengths = static_cast<int16 *>(palloc(sizeof(int16) * view->keyCount));
    view->keyByValue = static_cast<bool *>(palloc(sizeof(bool) * view->keyCount));
    view->keyAlign = static_cast<char *>(palloc(view->keyCount));
    view->keyNames = static_cast<const char **>(palloc(sizeof(char *) * view->keyCount));
    view->keyColumns = static_cast<const char **>(palloc(sizeof(char *) * view->keyCount));
    view->keyEquality = static_cast<const char **>(palloc(sizeof(char *) * view->keyCount));
    // Holds for the key as a whole: one column whose equality is not by bytes makes it false.
    view->keyImageEquality = true;
    for (int i = 0; i < view->keyCount; ++i) {
        view->keyImageEquality = view->keyImageEquality && imageEquality(index, i);
        const TargetEntry *target = static_cast<const TargetEntry *>(list_nth(targets, i));
        const AttrNumber attribute = form->indkey.values[i];
        // The order matters because findIn gives key value i to index column i + 1. An index
        // column that is an expression has attribute 0 and is refused here too, as the targets'
        // numbers are above 0.
        if (attribute != reinterpret_cast<const Var *>(target->expr)->varattno)
            notChildView(viewRelation, "Its first columns are not the columns of the key's index, in its order.");
        view->keyAttributes[i] = attribute;
        view->keyTypes[i] = get_atttype(view->table, attribute);
        // A length of -1 marks a type of varying length, whose values findIn and plainKey detoast
        // before use.
        get_typlenbyvalalign(view->keyTypes[i], &view->keyLengths[i], &view->keyByValue[i], &view->keyAlign[i]);
        view->keyColumns[i] = get_attname(view->table, attribute, false);
        view->keyNames[i] = quote_identifier(view->keyColumns[i]);
        view->keyEquality[i] = keyEquality(index, i);
        if (view->keyEquality[i] == nullptr)
            notChildView(viewRelation, "The key's index has no equality for one of its columns.");
    }
    index_close(index, AccessShareLock);
}

// See ChildColumn::exact. An array, an interval (whole seconds), a timestamp
// (a day) or a type whose output another form of its value shares (floats,
// composites, types of extensions) is compared by its written form.
bool writesExactly(const ChildColumn &column)
{
    // Tested before the rule's kind, as these hold for the column whatever kind its elements or
    // its converted value have.
    if (column.write.array || column.write.converted != Converted::no)
        return false;
    switch (column.write.rule.kind) {
    case PartKind::bytes:
    case PartKind::date:
    case PartKind::boolean:
        return true;
    case PartKind::output:
        // A domain is judged by the type under it. For a column found exact, updateRow does not
        // compare written forms and neither it nor insertRow reads a non-empty part back, so a
        // type belongs in this list only if its written form gives back the same value.
        switch (getBaseType(column.type)) {
        case INT2OID:
        case INT4OID:
        case INT8OID:
        case NUMERICOID:
        case OIDOID:
        case VARCHAROID:
        case BPCHAROID:
        case NAMEOID:
        case UUIDOID:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

} // namespace

// Works from the function scan to the table behind it, the constant positions, the key's index and
// then the view's columns; each step builds on what earlier ones checked. It runs switched to the
// given context, so what the result points to lives as long as that context. A view that fails a
// check leaves by an error, not by a null result.
ChildView *readChildView(Relation viewRelation, Oid schema, MemoryContext context)
{
    MemoryContext previous = MemoryContextSwitchTo(context);
    if (viewRelation->rd_rel->relkind != RELKIND_VIEW)
        notChildView(viewRelation, "It is not a view.");
    // Asked only after the relkind test, as get_view_query expects a view with its rule.
    Query *query = get_view_query(viewRelation);
    ChildView *view = static_cast<ChildView *>(palloc0(sizeof(ChildView)));
    view->view = RelationGetRelid(viewRelation);
    view->viewName = pstrdup(RelationGetRelationName(viewRelation));
    view->owner = viewRelation->rd_rel->relowner;

    // The function scan of kavrin_lines over the table's record column.
    int lines = 0;
    const RangeTblFunction *function = nullptr;
    const FuncExpr *call = nullptr;
    int index = 0;
    ListCell *cell;
    foreach (cell, query->rtable) {
        // Counted from 1, as a Var's varno numbers the range table's entries; the check of the
        // view's columns compares the two.
        ++index;
        const RangeTblEntry *entry = static_cast<const RangeTblEntry *>(lfirst(cell));
        // Entries that do not fit are passed over rather than refused, since the table itself is
        // in this list too. WITH ORDINALITY would add a column that belongs to no position.
        if (entry->rtekind != RTE_FUNCTION || list_length(entry->functions) != 1 || entry->funcordinality)
            continue;
        const RangeTblFunction *candidate = static_cast<const RangeTblFunction *>(linitial(entry->functions));
        if (candidate->funcexpr == nullptr || !IsA(candidate->funcexpr, FuncExpr))
            continue;
        const FuncExpr *expression = reinterpret_cast<const FuncExpr *>(candidate->funcexpr);
        if (!isFunction(expression->funcid, schema, "kavrin_lines") || list_length(expression->args) != 2)
            continue;
        if (function != nullptr)
            notChildView(viewRelation, "It reads kavrin_lines more than once.");
        function = candidate;
        call = expression;
        lines = index;
    }
    if (function == nullptr)
        notChildView(viewRelation, "It does not read the lines of a record with kavrin_lines.");
    const Var *record = plainVar(static_cast<const Node *>(linitial(call->args)));
    // Attribute 0 is the whole row and negative ones are system columns. The varno is bounded
    // before rt_fetch uses it as an index into the list.
    if (record == nullptr || record->varattno <= 0 || record->varno > list_length(query->rtable))
        notChildView(viewRelation, "Its kavrin_lines does not read a column of a table.");
    const RangeTblEntry *table = rt_fetch(record->varno, query->rtable);
    // An entry without a relation gets a kind that matches neither of the two accepted below.
    const char kind = OidIsValid(table->relid) ? get_rel_relkind(table->relid) : '\0';
    if (table->rtekind != RTE_RELATION || (kind != RELKIND_RELATION && kind != RELKIND_PARTITIONED_TABLE) ||
        (kind == RELKIND_RELATION && table->inh))
        notChildView(viewRelation, "Its kavrin_lines does not read a column of a table (ONLY, when not partitioned).");
    view->table = table->relid;
    // Follows the check above: an ordinary table must be read with ONLY, so the rows of tables
    // inheriting from it are left out here too, while a partitioned table's rows stand in its
    // partitions.
    view->only = kind == RELKIND_PARTITIONED_TABLE ? "" : "ONLY ";
    view->tableName =
        quote_qualified_identifier(get_namespace_name(get_rel_namespace(view->table)), get_rel_name(view->table));
    view->recordAttribute = record->varattno;
    view->recordColumn = get_attname(view->table, record->varattno, false);
    view->recordName = quote_identifier(view->recordColumn);
    // A domain over bytea counts as bytea.
    view->byteaRecord = getBaseType(record->vartype) == BYTEAOID;
    view->reader.context = context;
    view->reader.byteaRecord = view->byteaRecord;

    // The view may hold the positions as an ARRAY expression or under a cast; folding makes one
    // Const of them when their parts are constant.
    Node *positions = eval_const_expressions(nullptr, static_cast<Node *>(lsecond(call->args)));
    if (!IsA(positions, Const) || reinterpret_cast<Const *>(positions)->constisnull)
        notChildView(viewRelation, "The positions of its kavrin_lines are not constants.");
    Datum *texts;
    bool *nulls;
    int count;
    deconstruct_array(DatumGetArrayTypeP(reinterpret_cast<Const *>(positions)->constvalue), TEXTOID, -1, false,
                      TYPALIGN_INT, &texts, &nulls, &count);
    // Two positions, for example, need three result columns, the first of them the integer line
    // number.
    if (count == 0 || list_length(function->funccoltypes) != count + 1 ||
        linitial_oid(function->funccoltypes) != INT4OID)
        notChildView(viewRelation, "Its kavrin_lines has no line number and a column for each position.");

    KeySearch search{schema, InvalidOid};
    if (!findKeyIndex(query->jointree->quals, &search))
        notChildView(viewRelation, "Its WHERE does not name the key's index with kavrin_child_key.");
    view->keyIndex = search.index;

    // The columns: the key's, the line, then one for each position.
    List *targets = NIL;
    foreach (cell, query->targetList) {
        TargetEntry *target = static_cast<TargetEntry *>(lfirst(cell));
        // Junk entries are not columns of the view; leaving them out makes an entry's place in the
        // list the column's place in the view.
        if (!target->resjunk)
            targets = lappend(targets, target);
    }
    view->count = count;
    // What is left after the line and the positions: five columns with two positions give 5 - 1 -
    // 2 = 2 key columns. Too few columns give zero or less, refused below.
    view->keyCount = list_length(targets) - 1 - count;
    if (view->keyCount < 1)
        notChildView(viewRelation, "It has no columns for the key before the line.");
    for (int i = 0; i < list_length(targets); ++i) {
        const Var *var = plainVar(reinterpret_cast<Node *>(static_cast<TargetEntry *>(list_nth(targets, i))->expr));
        // The columns after the key must be the function's own, in its order. With two key
        // columns, target 2 must be its attribute 2 - 2 + 1 = 1, the line, and target 4 its
        // attribute 3, the second position.
        const bool fits = i < view->keyCount
                              ? var != nullptr && var->varno == record->varno && var->varattno > 0
                              : var != nullptr && var->varno == lines && var->varattno == i - view->keyCount + 1;
        if (!fits)
            notChildView(viewRelation, "Its columns are not the key's, the line and the lines' columns in order.");
    }
    readKey(viewRelation, view, targets);

    view->columns = static_cast<ChildColumn *>(palloc0(sizeof(ChildColumn) * count));
    view->positions = static_cast<MvPosition *>(palloc(sizeof(MvPosition) * count));
    view->order = static_cast<int32 *>(palloc(sizeof(int32) * count));
    view->marks = static_cast<unsigned char *>(palloc(count));
    for (int c = 0; c < count; ++c) {
        ChildColumn &column = view->columns[c];
        // A null element must not be read as text; the empty string only fills the variable until
        // the refusal that follows.
        const char *written = nulls[c] ? "" : TextDatumGetCString(texts[c]);
        if (nulls[c])
            notChildView(viewRelation, "A position of its kavrin_lines holds no lines.");
        // The position as the view gives it, with its conversion if any.
        const ConvertedPosition read = readConvertedPosition(written, static_cast<int32>(std::strlen(written)));
        if (!mvHoldsLines(read.position))
            notChildView(viewRelation, "A position of its kavrin_lines holds no lines.");
        column.position = read.position;
        // The name is the one the view gives the column, while type and typmod come from the
        // function's column list, where entry 0 is the line number and hence c + 1.
        column.name = static_cast<TargetEntry *>(list_nth(targets, view->keyCount + 1 + c))->resname;
        column.type = list_nth_oid(function->funccoltypes, c + 1);
        column.typmod = list_nth_int(function->funccoltypmods, c + 1);
        get_typlenbyval(column.type, &column.length, &column.byValue);
        makeColumnRule(column.type, column.typmod, context, &column.read);
        column.read.elementMark = mvElementMark(mvLinePosition(column.position, 1));
        makeWriteColumn(column.type, column.typmod, mvLinePosition(column.position, 1), context, &column.write);
        // A conversion changes rules already made, so it comes after both of them and before
        // writesExactly, which looks at the result.
        if (read.converted) {
            convertColumnRule(&column.read, column.name, read.conversion);
            convertWriteColumn(&column.write, read.conversion);
        }
        // One column whose written form depends on settings is enough for fixWrittenForms to fix
        // them while it writes a row of this view.
        view->fixedSettings = view->fixedSettings || column.write.rule.settingsDependent;
        column.exact = writesExactly(column);
        view->positions[c] = column.position;
        view->marks[c] = mvElementMark(column.position);
    }
    // Needs the positions of all columns, so it follows the loop; recordLines passes the order on
    // with them to find their ranges.
    mvPositionOrder(view->positions, count, view->order);
    MemoryContextSwitchTo(previous);
    return view;
}
