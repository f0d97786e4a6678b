/*
 * Turns a table and the name of its record column into the ViewSource that the rule and view
 * statements are built from. readViewSource checks the relation kind and the record column, lists
 * the remaining columns, then has findKey choose the unique index by which a rule will find a row.
 * findKey accepts an index only if keyEquality can write out an equality for each of its key
 * columns. Each refusal is raised with ereport(ERROR), which does not return, so a caller that
 * gets a ViewSource back has a key with at least one column.
 */
#include "views_source.h"

extern "C" {
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "catalog/pg_index.h"
#include "catalog/pg_opclass.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_type.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relcache.h"
#include "utils/syscache.h"
}

namespace {

// OPERATOR(schema.=) of the key's index for one of its columns: the btree
// equality of the column's operator class.
const char *keyEquality(Relation index, int column)
{
    // This is the operator class's input type, which can differ from the column's own: a varchar
    // column under text_ops gives text, and the lookup then finds text = text.
    const Oid type = index->rd_opcintype[column];
    const Oid op = get_opfamily_member(index->rd_opfamily[column], type, type, BTEqualStrategyNumber);
    if (!OidIsValid(op))
        return nullptr;
    HeapTuple tuple = SearchSysCache1(OPEROID, ObjectIdGetDatum(op));
    if (!HeapTupleIsValid(tuple))
        return nullptr;
    Form_pg_operator form = reinterpret_cast<Form_pg_operator>(GETSTRUCT(tuple));
    // psprintf copies the names, so the string outlives the release of the cache entry below. For
    // an integer key it is OPERATOR(pg_catalog.=), which appendRowMatch places before ANY
    // (ARRAY[old.k]).
    const char *written = psprintf("OPERATOR(%s.%s)", quote_identifier(get_namespace_name(form->oprnamespace)),
                                   NameStr(form->oprname));
    ReleaseSysCache(tuple);
    return written;
}

// The primary key, or else the unique index with the fewest columns (then the
// oldest) that is valid, not partial, of plain columns only, all of them NOT
// NULL and none of them the record column, with a btree equality for each:
// what finds a row from OLD.
bool findKey(Relation relation, AttrNumber recordColumn, ViewSource *source)
{
    List *indexes = RelationGetIndexList(relation);
    ListCell *cell;
    Oid best = InvalidOid;
    bool bestPrimary = false;
    int bestCount = 0;
    foreach (cell, indexes) {
        const Oid indexId = lfirst_oid(cell);
        Relation index = index_open(indexId, AccessShareLock);
        Form_pg_index form = index->rd_index;
        // indimmediate leaves out deferrable constraints, which may hold duplicates until they are
        // checked, so one key value could match two rows.
        bool usable = form->indisunique && form->indisvalid && form->indimmediate &&
                      RelationGetIndexPredicate(index) == NIL && RelationGetIndexExpressions(index) == NIL;
        // indnkeyatts leaves out INCLUDE columns, which take no part in uniqueness.
        for (int i = 0; usable && i < form->indnkeyatts; ++i) {
            const AttrNumber attribute = form->indkey.values[i];
            // An attribute number of 0 marks an expression and a negative one a system column. The
            // record column cannot serve because the view does not expose it, so a rule could not
            // write old.k for it.
            usable = attribute > 0 && attribute != recordColumn &&
                     TupleDescAttr(RelationGetDescr(relation), attribute - 1)->attnotnull &&
                     keyEquality(index, i) != nullptr;
        }
        // A two-column unique index gives way to a one-column one, and that to a three-column
        // primary key; a later one-column index does not displace the primary key. The lower OID
        // settles ties, so the order of the list does not matter.
        const bool better = !OidIsValid(best) || (form->indisprimary && !bestPrimary) ||
                            (form->indisprimary == bestPrimary &&
                             (form->indnkeyatts < bestCount || (form->indnkeyatts == bestCount && indexId < best)));
        if (usable && better) {
            best = indexId;
            bestPrimary = form->indisprimary;
            bestCount = form->indnkeyatts;
            source->keyCount = form->indnkeyatts;
            source->key = static_cast<KeyColumn *>(palloc(sizeof(KeyColumn) * form->indnkeyatts));
            for (int i = 0; i < form->indnkeyatts; ++i)
                source->key[i] = KeyColumn{form->indkey.values[i], keyEquality(index, i)};
            // Quoted twice, first as an identifier and then as a literal, because the rules cast
            // it to regclass: 'public."Orders_pkey"'.
            source->keyIndex = quote_literal_cstr(quote_qualified_identifier(
                get_namespace_name(RelationGetNamespace(index)), RelationGetRelationName(index)));
        }
        index_close(index, AccessShareLock);
    }
    list_free(indexes);
    return OidIsValid(best);
}

} // namespace

ViewSource readViewSource(Oid relationId, Name recordName)
{
    // Zeroed, since columnCount is used as the append index below.
    ViewSource source{};
    source.relation = relationId;
    Relation relation = table_open(relationId, AccessShareLock);
    const char kind = relation->rd_rel->relkind;
    if (kind != RELKIND_RELATION && kind != RELKIND_PARTITIONED_TABLE && kind != RELKIND_FOREIGN_TABLE)
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s\" is not a table", RelationGetRelationName(relation)),
                 errdetail("kavrin_create_view makes a view of a table, a partitioned table or a foreign "
                           "table.")));
    source.qualified = quote_qualified_identifier(get_namespace_name(RelationGetNamespace(relation)),
                                                  RelationGetRelationName(relation));
    // The trailing space lets the statements print this and the table name with no separator.
    source.only = kind == RELKIND_PARTITIONED_TABLE ? "" : "ONLY ";

    const AttrNumber recordColumn = get_attnum(relationId, NameStr(*recordName));
    // Zero means missing or dropped and negative a system column; past this check, recordColumn -
    // 1 is a valid descriptor index.
    if (recordColumn <= 0)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_COLUMN), errmsg("column \"%s\" of relation \"%s\" does not exist",
                                                           NameStr(*recordName), RelationGetRelationName(relation))));
    TupleDesc desc = RelationGetDescr(relation);
    // A domain over text or bytea is accepted as its base type, which later decides the empty
    // record an INSERT starts from.
    source.recordType = getBaseType(TupleDescAttr(desc, recordColumn - 1)->atttypid);
    if (source.recordType != TEXTOID && source.recordType != BYTEAOID)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("record column \"%s\" must be of type text or bytea", NameStr(*recordName))));
    source.record = quote_identifier(NameStr(*recordName));

    source.columns = static_cast<TableColumn *>(palloc(sizeof(TableColumn) * (desc->natts + 1)));
    for (int i = 0; i < desc->natts; ++i) {
        Form_pg_attribute attribute = TupleDescAttr(desc, i);
        // Dropped columns keep their slot in the descriptor, so an array index is not an attribute
        // number. With id 1, a dropped 2, the record 3 and city 4, the entries are id/1 and
        // city/4.
        if (attribute->attisdropped || attribute->attnum == recordColumn)
            continue;
        // A column that is not written still appears in the view and in the row comparison; the
        // rules only leave it out of their SET and INSERT lists.
        const bool written = attribute->attgenerated == '\0' && attribute->attidentity != ATTRIBUTE_IDENTITY_ALWAYS;
        source.columns[source.columnCount++] =
            TableColumn{quote_identifier(NameStr(attribute->attname)), attribute->attnum, written};
    }

    if (!findKey(relation, recordColumn, &source)) {
        // PostgreSQL has no indexes on foreign tables, so findKey finds none there, and the
        // general hint to add a primary key would not help.
        if (kind == RELKIND_FOREIGN_TABLE)
            ereport(ERROR,
                    (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                     errmsg("foreign table \"%s\" has no key to find its rows by", RelationGetRelationName(relation)),
                     errdetail("A view that takes writes finds each row by a primary key or a unique index "
                               "over NOT NULL columns, and a foreign table has neither."),
                     errhint("Make the view on the server that holds the table, and reach it through a "
                             "foreign table there.")));
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("table \"%s\" has no key to find its rows by", RelationGetRelationName(relation)),
                        errdetail("A view that takes writes finds each row by a primary key or a unique index over "
                                  "NOT NULL columns other than the record column."),
                        errhint("Add one, as with ALTER TABLE %s ADD PRIMARY KEY (...).", source.qualified)));
    }
    table_close(relation, AccessShareLock);
    return source;
}

const char *tableColumnName(const ViewSource &source, AttrNumber number)
{
    // Searches by attribute number, because gaps left by the record and dropped columns rule out
    // direct indexing.
    for (int i = 0; i < source.columnCount; ++i)
        if (source.columns[i].number == number)
            return source.columns[i].name;
    // Not reached for key columns from findKey, which are ordinary columns other than the record
    // column and so are in the list.
    return "";
}
