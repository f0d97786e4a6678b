// The view: the table's columns less the record column, then the defined
// columns, each an expression of the table's row alone, so that a statement
// computes only the columns it reads and the rules' self-join has no other
// relation to carry. A text, date, interval or timestamp column is the
// extractor of its position, which reads as kavrin_to_record does (NULL for
// an empty part) and which an expression index serves; any other is
// kavrin_extract_typed of its position, a column of kavrin_to_record.
//
// The rules, each returning the row as the view reads it from the table's
// new row:
// - UPDATE: the table's row t found by its key from OLD; its other columns
//   set from NEW, its record given to kavrin_write with every column's new
//   value, which writes those whose written form changed. Two more tests keep
//   it as safe as an UPDATE of the table while other transactions write the
//   row (views_concurrency.cpp): kavrin_view_key on OLD's side, and
//   kavrin_view_seen / kavrin_view_same on t.
// - INSERT: a record written from the columns given into an empty one.
// - DELETE: the row found by its key, with the same two tests.
// Every value of NEW appears once in a rule, so a volatile one (nextval) is
// computed once a row.

#include "views_statements.h"

extern "C" {
#include "catalog/pg_type.h"
#include "lib/stringinfo.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
}

namespace {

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

// A column with a conversion is read by kavrin_extract_typed, which converts
// the part before it types it.
bool byExtractor(const ViewColumn &column)
{
    return column.conversion == nullptr && extractorOf(column) != nullptr;
}

const char *typeOf(const ViewColumn &column)
{
    return format_type_with_typemod(column.type, column.typmod);
}

// A defined column as the view reads it from the table's row t.
void appendColumnOfRow(StringInfo sql, const ViewStatements &s, const ViewColumn &column)
{
    if (byExtractor(column)) {
        appendStringInfo(sql, "%s.%s(t.%s, %d, %d, %d)", s.schema, extractorOf(column), s.source->record,
                         column.position.field, column.position.value, column.position.subvalue);
        return;
    }
    // The template gives the type and its modifier; the result of a
    // polymorphic function has neither a modifier nor a domain, so a cast
    // gives the column its declared type.
    const char *type = typeOf(column);
    appendStringInfo(sql, "%s.kavrin_extract_typed(t.%s, %s, NULL::%s)", s.schema, s.source->record,
                     quote_literal_cstr(positionAndConversionText(column)), type);
    if (column.typmod >= 0 || get_typtype(column.type) == TYPTYPE_DOMAIN)
        appendStringInfo(sql, "::%s", type);
}

void appendReturning(StringInfo sql, const ViewStatements &s)
{
    appendStringInfoString(sql, " RETURNING ");
    for (int i = 0; i < s.source->columnCount; ++i)
        appendStringInfo(sql, "t.%s, ", s.source->columns[i].name);
    for (int i = 0; i < s.count; ++i) {
        if (i > 0)
            appendStringInfoString(sql, ", ");
        appendColumnOfRow(sql, s, s.columns[i]);
        appendStringInfo(sql, " AS %s", quote_identifier(s.columns[i].name));
    }
}

// kavrin_write(record, positions, names, NULL, new.c, ...): each column is
// written when its value's written form differs from what the record holds
// at its position, read as the column's type.
void appendWrite(StringInfo sql, const ViewStatements &s, const char *record)
{
    appendStringInfo(sql, "%s.kavrin_write(%s, ARRAY[", s.schema, record);
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(sql, "%s%s", i > 0 ? ", " : "", quote_literal_cstr(positionAndConversionText(s.columns[i])));
    appendStringInfoString(sql, "]::pg_catalog.text[], ARRAY[");
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(sql, "%s%s", i > 0 ? ", " : "", quote_literal_cstr(s.columns[i].name));
    appendStringInfoString(sql, "]::pg_catalog.text[], NULL::pg_catalog.bool[]");
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(sql, ", new.%s", quote_identifier(s.columns[i].name));
    appendStringInfoChar(sql, ')');
}

const char *regclassOf(const char *literal)
{
    return psprintf("%s::pg_catalog.regclass", literal);
}

// The table's row of OLD, by its key, and the tests that keep the write safe
// (see the file's head). The key is matched with "= ANY (ARRAY[old.k])",
// which no hash or merge join takes, so that the self-join the rule makes is
// a nested loop of lookups in the key's index: a hash join on "=" would copy
// every record into its hash table (and to disk past work_mem), which took
// more than the UPDATE itself over a whole table.
void appendRowMatch(StringInfo sql, const ViewStatements &s)
{
    const ViewSource &source = *s.source;
    const char *view = regclassOf(quote_literal_cstr(s.view));
    appendStringInfoString(sql, " WHERE ");
    for (int i = 0; i < source.keyCount; ++i) {
        const char *name = tableColumnName(source, source.key[i].number);
        appendStringInfo(sql, "%st.%s %s ANY (ARRAY[old.%s])", i > 0 ? " AND " : "", name, source.key[i].equality,
                         name);
    }
    appendStringInfo(sql, " AND %s.kavrin_view_key(%s, %s", s.schema, view, regclassOf(source.keyIndex));
    for (int i = 0; i < source.keyCount; ++i)
        appendStringInfo(sql, ", old.%s", tableColumnName(source, source.key[i].number));
    appendStringInfo(sql, ") AND CASE WHEN %s.kavrin_view_seen(t.xmin) THEN true ELSE %s.kavrin_view_same(%s", s.schema,
                     s.schema, view);
    for (int i = 0; i < source.columnCount; ++i)
        appendStringInfo(sql, ", t.%s", source.columns[i].name);
    for (int i = 0; i < s.count; ++i) {
        appendStringInfoString(sql, ", ");
        appendColumnOfRow(sql, s, s.columns[i]);
    }
    for (int i = 0; i < source.columnCount; ++i)
        appendStringInfo(sql, ", old.%s", source.columns[i].name);
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(sql, ", old.%s", quote_identifier(s.columns[i].name));
    appendStringInfoString(sql, ") END");
}

} // namespace

const char *createViewStatement(const ViewStatements &s, bool replace)
{
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE %sVIEW %s AS SELECT ", replace ? "OR REPLACE " : "", s.view);
    for (int i = 0; i < s.source->columnCount; ++i)
        appendStringInfo(&sql, "t.%s, ", s.source->columns[i].name);
    for (int i = 0; i < s.count; ++i) {
        if (i > 0)
            appendStringInfoString(&sql, ", ");
        appendColumnOfRow(&sql, s, s.columns[i]);
        appendStringInfo(&sql, " AS %s", quote_identifier(s.columns[i].name));
    }
    appendStringInfo(&sql, " FROM %s%s t", s.source->only, s.source->qualified);
    return sql.data;
}

const char *updateRuleStatement(const ViewStatements &s)
{
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE RULE kavrin_update AS ON UPDATE TO %s DO INSTEAD UPDATE %s%s t SET ", s.view,
                     s.source->only, s.source->qualified);
    // kavrin_set(new.c, t.c): the planner keeps t.c, the row's newest value,
    // for a column the statement does not set.
    for (int i = 0; i < s.source->columnCount; ++i)
        if (s.source->columns[i].written)
            appendStringInfo(&sql, "%s = %s.kavrin_set(new.%s, t.%s), ", s.source->columns[i].name, s.schema,
                             s.source->columns[i].name, s.source->columns[i].name);
    appendStringInfo(&sql, "%s = ", s.source->record);
    appendWrite(&sql, s, psprintf("t.%s", s.source->record));
    appendRowMatch(&sql, s);
    appendReturning(&sql, s);
    return sql.data;
}

const char *insertRuleStatement(const ViewStatements &s)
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
    appendWrite(&sql, s, s.source->recordType == BYTEAOID ? "''::pg_catalog.bytea" : "''::pg_catalog.text");
    appendStringInfoChar(&sql, ')');
    appendReturning(&sql, s);
    return sql.data;
}

const char *deleteRuleStatement(const ViewStatements &s)
{
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE RULE kavrin_delete AS ON DELETE TO %s DO INSTEAD DELETE FROM %s%s t", s.view,
                     s.source->only, s.source->qualified);
    appendRowMatch(&sql, s);
    appendReturning(&sql, s);
    return sql.data;
}
