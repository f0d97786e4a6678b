// kavrin_create_view: a relational view of a multivalue file that takes
// UPDATE, INSERT and DELETE. It is an ordinary view with three DO INSTEAD
// rules, so that a statement through it stays one set-based statement and
// pg_dump dumps it whole:
//
// - the view: the table's columns less the record column, then the defined
//   columns. A text, date, interval or timestamp column is the extractor of
//   its position, which reads as kavrin_to_record does (NULL for an empty
//   part) and which an expression index serves; the others come from one
//   kavrin_to_record pass.
// - UPDATE: the table's row found by its key from OLD; its other columns set
//   from NEW, its record given to kavrin_write with, for each defined column,
//   whether it changed and its new value.
// - INSERT: a record written from the columns given into an empty one.
// - DELETE: the row found by its key.
// Each returns the row as the view reads it from the table's new row. The
// view's columns carry the table's defaults, so that an INSERT that leaves
// out a serial key gets one.
//
// Every name in the statements is quoted and every type written by
// format_type, and the specs are read by the server's own readers, so no
// argument reaches the SQL as anything but a name or a literal.

#include "records/write.h"

#include "frame.h"
#include "views_columns.h"

extern "C" {
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_index.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/regproc.h"
#include "utils/relcache.h"
#include "utils/syscache.h"
#include "utils/typcache.h"

PG_FUNCTION_INFO_V1(kavrin_create_view);
}

#include <cstring>

namespace {

// A column of the table other than the record column.
struct TableColumn {
    const char *name; // quoted
    AttrNumber number;
    bool written; // set by INSERT and UPDATE: not generated, not an identity GENERATED ALWAYS
};

struct ViewSource {
    Oid relation;
    const char *qualified; // the table's name, quoted
    const char *record;    // the record column's name, quoted
    Oid recordType;        // text or bytea
    TableColumn *columns;
    int columnCount;
    AttrNumber *key;
    int keyCount;
};

// ---- The source table -------------------------------------------------------

// The primary key, or else the unique index with the fewest columns (then the
// oldest) that is valid, not partial, of plain columns only, all of them NOT
// NULL and none of them the record column: what finds a row from OLD.
bool findKey(Relation relation, AttrNumber recordColumn, ViewSource *source)
{
    List *indexes = RelationGetIndexList(relation);
    ListCell *cell;
    Oid best = InvalidOid;
    bool bestPrimary = false;
    int bestCount = 0;
    foreach (cell, indexes) {
        const Oid index = lfirst_oid(cell);
        HeapTuple tuple = SearchSysCache1(INDEXRELID, ObjectIdGetDatum(index));
        if (!HeapTupleIsValid(tuple))
            continue;
        Form_pg_index form = reinterpret_cast<Form_pg_index>(GETSTRUCT(tuple));
        bool usable = form->indisunique && form->indisvalid && form->indimmediate &&
                      heap_attisnull(tuple, Anum_pg_index_indpred, nullptr) &&
                      heap_attisnull(tuple, Anum_pg_index_indexprs, nullptr);
        for (int i = 0; usable && i < form->indnkeyatts; ++i) {
            const AttrNumber attribute = form->indkey.values[i];
            usable = attribute > 0 && attribute != recordColumn &&
                     TupleDescAttr(RelationGetDescr(relation), attribute - 1)->attnotnull;
        }
        const bool better = !OidIsValid(best) || (form->indisprimary && !bestPrimary) ||
                            (form->indisprimary == bestPrimary &&
                             (form->indnkeyatts < bestCount || (form->indnkeyatts == bestCount && index < best)));
        if (usable && better) {
            best = index;
            bestPrimary = form->indisprimary;
            bestCount = form->indnkeyatts;
            source->keyCount = form->indnkeyatts;
            source->key = static_cast<AttrNumber *>(palloc(sizeof(AttrNumber) * form->indnkeyatts));
            for (int i = 0; i < form->indnkeyatts; ++i)
                source->key[i] = form->indkey.values[i];
        }
        ReleaseSysCache(tuple);
    }
    list_free(indexes);
    return OidIsValid(best);
}

ViewSource readSource(Oid relationId, Name recordName)
{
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

    const AttrNumber recordColumn = get_attnum(relationId, NameStr(*recordName));
    if (recordColumn <= 0)
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_COLUMN), errmsg("column \"%s\" of relation \"%s\" does not exist",
                                                           NameStr(*recordName), RelationGetRelationName(relation))));
    TupleDesc desc = RelationGetDescr(relation);
    source.recordType = getBaseType(TupleDescAttr(desc, recordColumn - 1)->atttypid);
    if (source.recordType != TEXTOID && source.recordType != BYTEAOID)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("record column \"%s\" must be of type text or bytea", NameStr(*recordName))));
    source.record = quote_identifier(NameStr(*recordName));

    source.columns = static_cast<TableColumn *>(palloc(sizeof(TableColumn) * (desc->natts + 1)));
    for (int i = 0; i < desc->natts; ++i) {
        Form_pg_attribute attribute = TupleDescAttr(desc, i);
        if (attribute->attisdropped || attribute->attnum == recordColumn)
            continue;
        const bool written = attribute->attgenerated == '\0' && attribute->attidentity != ATTRIBUTE_IDENTITY_ALWAYS;
        source.columns[source.columnCount++] =
            TableColumn{quote_identifier(NameStr(attribute->attname)), attribute->attnum, written};
    }

    if (!findKey(relation, recordColumn, &source)) {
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

const char *columnNameOf(const ViewSource &source, AttrNumber number)
{
    for (int i = 0; i < source.columnCount; ++i)
        if (source.columns[i].number == number)
            return source.columns[i].name;
    return "";
}

// ---- The defined columns ----------------------------------------------------

ViewColumn *readColumns(ArrayType *specs, const ViewSource &source, int *count)
{
    Datum *texts;
    bool *nulls;
    deconstruct_array(specs, TEXTOID, -1, false, TYPALIGN_INT, &texts, &nulls, count);
    if (*count == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("kavrin_create_view needs a column"),
                        errhint("A column is written \"name type position\", as 'born date 4'.")));
    ViewColumn *columns = static_cast<ViewColumn *>(palloc(sizeof(ViewColumn) * *count));
    for (int i = 0; i < *count; ++i) {
        if (nulls[i])
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("column %d of the view is NULL", i + 1)));
        columns[i] = readViewColumn(text_to_cstring(DatumGetTextPP(texts[i])));
        const char *quoted = quote_identifier(columns[i].name);
        bool taken = false;
        for (int j = 0; j < source.columnCount && !taken; ++j)
            taken = std::strcmp(source.columns[j].name, quoted) == 0;
        for (int j = 0; j < i && !taken; ++j)
            taken = std::strcmp(columns[j].name, columns[i].name) == 0;
        if (taken)
            ereport(ERROR, (errcode(ERRCODE_DUPLICATE_COLUMN),
                            errmsg("column \"%s\" specified more than once", columns[i].name)));
    }
    return columns;
}

// The extractor that reads a column exactly as kavrin_to_record does (NULL
// for an empty or absent part, the same conversion and errors), or null.
// Such a column is that extractor's expression in the view, so that an
// expression index on it serves a WHERE on the column; it also spares the
// function scan when every column has one.
const char *extractorOf(const ViewColumn &column)
{
    switch (column.type) {
    case TEXTOID:
        return "kavrin_extract_text2";
    case DATEOID:
        return "kavrin_extract_date";
    case INTERVALOID:
        return "kavrin_extract_time";
    case TIMESTAMPOID:
        return "kavrin_extract_datetime";
    default:
        return nullptr;
    }
}

bool byExtractor(const ViewColumn &column)
{
    return extractorOf(column) != nullptr;
}

// ---- The statements ---------------------------------------------------------

struct Statements {
    const char *schema; // the extension's, quoted
    const char *view;   // quoted and qualified
    const ViewSource *source;
    const ViewColumn *columns;
    int count;
};

void appendExtractor(StringInfo sql, const Statements &s, const ViewColumn &column)
{
    appendStringInfo(sql, "%s.%s(t.%s, %d, %d, %d)", s.schema, extractorOf(column), s.source->record,
                     column.position.field, column.position.value, column.position.subvalue);
}

// One defined column as the view reads it from the table's row t, for
// RETURNING: its own kavrin_to_record pass, paid only when RETURNING asks.
void appendReturnedColumn(StringInfo sql, const Statements &s, const ViewColumn &column)
{
    if (byExtractor(column)) {
        appendExtractor(sql, s, column);
        return;
    }
    const char *name = quote_identifier(column.name);
    appendStringInfo(sql, "(SELECT r.%s FROM %s.kavrin_to_record(t.%s, %s) AS r(%s %s))", name, s.schema,
                     s.source->record, quote_literal_cstr(positionText(column.position)), name,
                     format_type_with_typemod(column.type, column.typmod));
}

void appendReturning(StringInfo sql, const Statements &s)
{
    appendStringInfoString(sql, " RETURNING ");
    for (int i = 0; i < s.source->columnCount; ++i)
        appendStringInfo(sql, "t.%s, ", s.source->columns[i].name);
    for (int i = 0; i < s.count; ++i) {
        if (i > 0)
            appendStringInfoString(sql, ", ");
        appendReturnedColumn(sql, s, s.columns[i]);
        appendStringInfo(sql, " AS %s", quote_identifier(s.columns[i].name));
    }
}

const char *createView(const Statements &s)
{
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE VIEW %s AS SELECT ", s.view);
    for (int i = 0; i < s.source->columnCount; ++i)
        appendStringInfo(&sql, "t.%s, ", s.source->columns[i].name);
    bool pass = false;
    for (int i = 0; i < s.count; ++i) {
        if (i > 0)
            appendStringInfoString(&sql, ", ");
        if (byExtractor(s.columns[i])) {
            appendExtractor(&sql, s, s.columns[i]);
            appendStringInfo(&sql, " AS %s", quote_identifier(s.columns[i].name));
        } else {
            appendStringInfo(&sql, "r.%s", quote_identifier(s.columns[i].name));
            pass = true;
        }
    }
    appendStringInfo(&sql, " FROM %s t", s.source->qualified);
    if (pass) {
        StringInfoData positions;
        StringInfoData definitions;
        initStringInfo(&positions);
        initStringInfo(&definitions);
        for (int i = 0; i < s.count; ++i) {
            if (byExtractor(s.columns[i]))
                continue;
            if (positions.len > 0) {
                appendStringInfoString(&positions, ", ");
                appendStringInfoString(&definitions, ", ");
            }
            appendStringInfoString(&positions, quote_literal_cstr(positionText(s.columns[i].position)));
            appendStringInfo(&definitions, "%s %s", quote_identifier(s.columns[i].name),
                             format_type_with_typemod(s.columns[i].type, s.columns[i].typmod));
        }
        appendStringInfo(&sql, ", %s.kavrin_to_record(t.%s, %s) AS r(%s)", s.schema, s.source->record, positions.data,
                         definitions.data);
    }
    return sql.data;
}

// kavrin_write(record, positions, names, ARRAY[flag, ...], new.c, ...): for
// UPDATE each flag says whether the column changed (NULL for a column that is
// an extractor, which kavrin_write compares with the record), for INSERT
// whether it was given.
void appendWrite(StringInfo sql, const Statements &s, const char *record, bool update)
{
    appendStringInfo(sql, "%s.kavrin_write(%s, ARRAY[", s.schema, record);
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(sql, "%s%s", i > 0 ? ", " : "", quote_literal_cstr(positionText(s.columns[i].position)));
    appendStringInfoString(sql, "]::text[], ARRAY[");
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(sql, "%s%s", i > 0 ? ", " : "", quote_literal_cstr(s.columns[i].name));
    appendStringInfoString(sql, "]::text[], ARRAY[");
    for (int i = 0; i < s.count; ++i) {
        const char *name = quote_identifier(s.columns[i].name);
        appendStringInfoString(sql, i > 0 ? ", " : "");
        if (!update) {
            appendStringInfo(sql, "new.%s IS NOT NULL", name);
        } else if (byExtractor(s.columns[i])) {
            // kavrin_write compares the value with what the record reads: the
            // extractor of old.c would be evaluated once more for each side.
            appendStringInfoString(sql, "NULL");
        } else if (OidIsValid(lookup_type_cache(s.columns[i].type, TYPECACHE_EQ_OPR)->eq_opr)) {
            appendStringInfo(sql, "old.%s IS DISTINCT FROM new.%s", name, name);
        } else {
            // A type without an equality operator (json, point) is compared as text.
            appendStringInfo(sql, "old.%s::text IS DISTINCT FROM new.%s::text", name, name);
        }
    }
    appendStringInfoString(sql, "]::boolean[]");
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(sql, ", new.%s", quote_identifier(s.columns[i].name));
    appendStringInfoChar(sql, ')');
}

// The table's row of OLD, by its key. Written as "= ANY (ARRAY[old.k])",
// which no hash or merge join takes, so that the self-join the rule makes is
// a nested loop of lookups in the key's index: a hash join on "=" would copy
// every record into its hash table (and to disk past work_mem), which took
// more than the UPDATE itself over a whole table.
void appendKeyMatch(StringInfo sql, const Statements &s)
{
    appendStringInfoString(sql, " WHERE ");
    for (int i = 0; i < s.source->keyCount; ++i) {
        const char *name = columnNameOf(*s.source, s.source->key[i]);
        appendStringInfo(sql, "%st.%s = ANY (ARRAY[old.%s])", i > 0 ? " AND " : "", name, name);
    }
}

const char *updateRule(const Statements &s)
{
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE RULE kavrin_update AS ON UPDATE TO %s DO INSTEAD UPDATE %s t SET ", s.view,
                     s.source->qualified);
    for (int i = 0; i < s.source->columnCount; ++i)
        if (s.source->columns[i].written)
            appendStringInfo(&sql, "%s = new.%s, ", s.source->columns[i].name, s.source->columns[i].name);
    appendStringInfo(&sql, "%s = ", s.source->record);
    appendWrite(&sql, s, psprintf("t.%s", s.source->record), true);
    appendKeyMatch(&sql, s);
    appendReturning(&sql, s);
    return sql.data;
}

const char *insertRule(const Statements &s)
{
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE RULE kavrin_insert AS ON INSERT TO %s DO INSTEAD INSERT INTO %s AS t (", s.view,
                     s.source->qualified);
    for (int i = 0; i < s.source->columnCount; ++i)
        if (s.source->columns[i].written)
            appendStringInfo(&sql, "%s, ", s.source->columns[i].name);
    appendStringInfo(&sql, "%s) VALUES (", s.source->record);
    for (int i = 0; i < s.source->columnCount; ++i)
        if (s.source->columns[i].written)
            appendStringInfo(&sql, "new.%s, ", s.source->columns[i].name);
    appendWrite(&sql, s, s.source->recordType == BYTEAOID ? "''::bytea" : "''::text", false);
    appendStringInfoChar(&sql, ')');
    appendReturning(&sql, s);
    return sql.data;
}

const char *deleteRule(const Statements &s)
{
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE RULE kavrin_delete AS ON DELETE TO %s DO INSTEAD DELETE FROM %s t", s.view,
                     s.source->qualified);
    appendKeyMatch(&sql, s);
    appendReturning(&sql, s);
    return sql.data;
}

void run(const char *sql)
{
    const int result = SPI_execute(sql, false, 0);
    if (result < 0)
        elog(ERROR, "kavrin_create_view: SPI_execute failed (%d) for: %s", result, sql);
}

// The table's defaults on the view's columns: its own default expressions,
// and the sequence of an identity column GENERATED BY DEFAULT.
void copyDefaults(const Statements &s)
{
    Oid types[1] = {OIDOID};
    Datum values[1] = {ObjectIdGetDatum(s.source->relation)};
    const int result = SPI_execute_with_args(
        "SELECT pg_catalog.quote_ident(a.attname), "
        "coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), 'nextval(' || "
        "pg_catalog.quote_literal(pg_catalog.pg_get_serial_sequence(a.attrelid::pg_catalog.regclass::pg_catalog.text,"
        " a.attname)) || '::pg_catalog.regclass)') "
        "FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = "
        "a.attnum WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = '' "
        "AND (d.adbin IS NOT NULL OR a.attidentity = 'd') ORDER BY a.attnum",
        1, types, values, nullptr, true, 0);
    if (result != SPI_OK_SELECT)
        elog(ERROR, "kavrin_create_view: reading the defaults of the table failed (%d)", result);
    const uint64 rows = SPI_processed;
    SPITupleTable *table = SPI_tuptable;
    for (uint64 row = 0; row < rows; ++row) {
        const char *column = SPI_getvalue(table->vals[row], table->tupdesc, 1);
        const char *expression = SPI_getvalue(table->vals[row], table->tupdesc, 2);
        if (std::strcmp(column, s.source->record) == 0 || expression == nullptr)
            continue;
        run(psprintf("ALTER VIEW %s ALTER COLUMN %s SET DEFAULT %s", s.view, column, expression));
    }
}

} // namespace

// Declared strict: kavrin_create_view(view_name text, source regclass,
// record_column name, VARIADIC columns text[]) RETURNS regclass.
extern "C" Datum kavrin_create_view(PG_FUNCTION_ARGS)
{
    const char *viewName = text_to_cstring(PG_GETARG_TEXT_PP(0));
#if PG_VERSION_NUM >= 160000
    RangeVar *target = makeRangeVarFromNameList(stringToQualifiedNameList(viewName, nullptr));
#else
    RangeVar *target = makeRangeVarFromNameList(stringToQualifiedNameList(viewName));
#endif
    const ViewSource source = readSource(PG_GETARG_OID(1), PG_GETARG_NAME(2));
    int count;
    const ViewColumn *columns = readColumns(PG_GETARG_ARRAYTYPE_P(3), source, &count);

    const Oid namespaceId = RangeVarGetCreationNamespace(target);
    Statements s{quote_identifier(get_namespace_name(get_func_namespace(fcinfo->flinfo->fn_oid))),
                 quote_qualified_identifier(get_namespace_name(namespaceId), target->relname), &source, columns, count};

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "kavrin_create_view: SPI_connect failed");
    run(createView(s));
    run(updateRule(s));
    run(insertRule(s));
    run(deleteRule(s));
    copyDefaults(s);
    SPI_finish();

    PG_RETURN_OID(get_relname_relid(target->relname, namespaceId));
}
