// kavrin_create_child_view: a view of an association with a row for each
// line: the table's key columns, the line number, then a column for each
// field (or value) of the association, read by kavrin_lines; and the three
// triggers that take UPDATE, INSERT and DELETE of lines (child_views.h).
//
// The columns are read as kavrin_create_view reads them, and the statements
// are written and run under a search_path of pg_catalog alone, so that every
// name in them that is not the server's own is written qualified.

#include "records/lines.h"
#include "records/positions.h"
#include "records/write.h"

#include "child_views.h"
#include "frame.h"
#include "views_columns.h"
#include "views_source.h"

extern "C" {
#include "access/relation.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"

// The request is checked in full before any statement runs: the table's kind, its key and record
// column, then each column definition. What was read is gathered into ChildStatements, from which
// makeView writes and runs the CREATE VIEW and the three CREATE TRIGGER statements under a
// narrowed search_path. The finished view is then looked up and read back through readChildView,
// so a definition that reader rejects with an error fails the call, and the view is rolled back
// with it.
PG_FUNCTION_INFO_V1(kavrin_create_child_view);
}

#include <cstring>

namespace {

// Written into the SQL without quoting, so it must stay a plain lower-case identifier that is not
// a reserved word. The same constant serves the check for duplicate names.
constexpr const char *kLineColumn = "line";

// Parses each definition and checks it against the names and positions accepted before it, so an
// error names the later of two clashing columns. The source must already be read, as its key
// columns also use up names.
ViewColumn *readColumns(ArrayType *specs, const ViewSource &source, int *count)
{
    Datum *texts;
    bool *nulls;
    deconstruct_array(specs, TEXTOID, -1, false, TYPALIGN_INT, &texts, &nulls, count);
    // An empty array is not NULL, so a strict function is still called with one, for instance by
    // VARIADIC '{}'::text[].
    if (*count == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("kavrin_create_child_view needs a column"),
                        errhint("A column is written \"name type position\", as 'qty integer 8'.")));
    ViewColumn *columns = static_cast<ViewColumn *>(palloc(sizeof(ViewColumn) * *count));
    for (int i = 0; i < *count; ++i) {
        // Strictness covers the array but not its elements, and a NULL element has no text to
        // convert.
        if (nulls[i])
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("column %d of the view is NULL", i + 1)));
        const char *definition = text_to_cstring(DatumGetTextPP(texts[i]));
        columns[i] = readViewColumn(definition, SpecConversion::taken);
        if (!mvHoldsLines(columns[i].position))
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("column \"%s\" of a child view holds no lines", columns[i].name),
                            errdetail("Its position %s is neither a field (F), whose values are the lines, nor a "
                                      "value (F.V), whose subvalues are.",
                                      positionText(columns[i].position))));
        // The comparison is exact and goes through "line", the key's columns, then the earlier
        // definitions. With qty, price, qty the third (i = 2) matches j = 0 and is refused.
        bool taken = std::strcmp(columns[i].name, kLineColumn) == 0;
        for (int k = 0; k < source.keyCount && !taken; ++k)
            taken = std::strcmp(get_attname(source.relation, source.key[k].number, false), columns[i].name) == 0;
        for (int j = 0; j < i && !taken; ++j)
            taken = std::strcmp(columns[j].name, columns[i].name) == 0;
        if (taken)
            ereport(ERROR, (errcode(ERRCODE_DUPLICATE_COLUMN),
                            errmsg("column \"%s\" specified more than once", columns[i].name),
                            errdetail("A child view's columns are the key's, \"line\", then those given.")));
        // A line is inserted and deleted in every column at once: two columns
        // over the same parts would move them twice.
        for (int j = 0; j < i; ++j)
            if (mvPositionsOverlap(columns[j].position, columns[i].position))
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("columns \"%s\" and \"%s\" write overlapping parts", columns[j].name, columns[i].name),
                         errdetail("Position %s holds position %s; the columns of a child view are parts "
                                   "of their own.",
                                   positionText(columns[j].position), positionText(columns[i].position))));
    }
    return columns;
}

// Holds borrowed pointers only: source and columns belong to the caller and must outlive makeView.
struct ChildStatements {
    const char *schema; // the extension's, quoted
    const char *view;   // quoted and qualified
    const ViewSource *source;
    const ViewColumn *columns;
    int count;
};

const char *createViewStatement(const ChildStatements &s)
{
    const ViewSource &source = *s.source;
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE VIEW %s AS SELECT ", s.view);
    for (int k = 0; k < source.keyCount; ++k)
        appendStringInfo(&sql, "t.%s, ", tableColumnName(source, source.key[k].number));
    appendStringInfo(&sql, "l.%s", kLineColumn);
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(&sql, ", l.%s", quote_identifier(s.columns[i].name));
    // LATERAL lets the function take the record of the current row of t. The join is an inner one,
    // so a table row for which no line is returned does not appear in the view.
    appendStringInfo(&sql, " FROM %s%s t, LATERAL %s.kavrin_lines(t.%s", source.only, source.qualified, s.schema,
                     source.record);
    // The positions go in as literals in the same order as the definition list below; argument i
    // and column i must stay paired.
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(&sql, ", %s", quote_literal_cstr(positionAndConversionText(s.columns[i])));
    appendStringInfo(&sql, ") AS l(%s pg_catalog.int4", kLineColumn);
    for (int i = 0; i < s.count; ++i)
        appendStringInfo(&sql, ", %s %s", quote_identifier(s.columns[i].name),
                         format_type_with_typemod(s.columns[i].type, s.columns[i].typmod));
    // The condition refers to no column of t or l; it writes the key's index into the view's own
    // definition.
    appendStringInfo(&sql, ") WHERE %s.kavrin_child_key(%s::pg_catalog.regclass)", s.schema, source.keyIndex);
    return sql.data;
}

void run(const char *sql)
{
    // The false lets the statement write, since SPI refuses DDL in read-only mode; 0 sets no row
    // limit. Errors in the SQL are raised by the server itself, so only SPI's negative codes are
    // left to check.
    const int result = SPI_execute(sql, false, 0);
    if (result < 0)
        elog(ERROR, "kavrin_create_child_view: SPI_execute failed (%d) for: %s", result, sql);
}

void makeView(const ChildStatements &s)
{
    // The setting is saved at a new nesting level, so the caller's search_path returns when that
    // level is closed, or on abort if a statement fails. pg_temp is named last because, when left
    // out, it is searched first for tables and types.
    const int nestLevel = NewGUCNestLevel();
    (void) set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0,
                             false);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "kavrin_create_child_view: SPI_connect failed");
    run(createViewStatement(s));
    // The view must exist before its triggers. For one statement this trigger fires first, the row
    // trigger then fires for each line, and the end trigger fires last.
    run(psprintf("CREATE TRIGGER kavrin_child_begin BEFORE INSERT OR UPDATE OR DELETE ON %s FOR EACH STATEMENT "
                 "EXECUTE FUNCTION %s.kavrin_child_begin()",
                 s.view, s.schema));
    // PostgreSQL cannot update a join by itself, so this trigger is what makes the view writable.
    // Statement triggers on a view also fire only when it has a row-level INSTEAD OF trigger for
    // the action.
    run(psprintf("CREATE TRIGGER kavrin_child_row INSTEAD OF INSERT OR UPDATE OR DELETE ON %s FOR EACH ROW "
                 "EXECUTE FUNCTION %s.kavrin_child_row()",
                 s.view, s.schema));
    run(psprintf("CREATE TRIGGER kavrin_child_end AFTER INSERT OR UPDATE OR DELETE ON %s FOR EACH STATEMENT "
                 "EXECUTE FUNCTION %s.kavrin_child_end()",
                 s.view, s.schema));
    // Frees the statement texts, which were allocated after SPI_connect; the strings in s were
    // made before it and remain.
    SPI_finish();
    AtEOXact_GUC(true, nestLevel);
}

} // namespace

// Declared strict: kavrin_create_child_view(view_name text, source regclass,
// record_column name, VARIADIC columns text[]) RETURNS regclass.
extern "C" Datum kavrin_create_child_view(PG_FUNCTION_ARGS)
{
    const char *viewName = text_to_cstring(PG_GETARG_TEXT_PP(0));
#if PG_VERSION_NUM >= 160000
    // From version 16 the parser takes an error context; nullptr keeps a malformed name raising an
    // error.
    RangeVar *target = makeRangeVarFromNameList(stringToQualifiedNameList(viewName, nullptr));
#else
    RangeVar *target = makeRangeVarFromNameList(stringToQualifiedNameList(viewName));
#endif
    const char kind = get_rel_relkind(PG_GETARG_OID(1));
    if (kind != RELKIND_RELATION && kind != RELKIND_PARTITIONED_TABLE)
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s\" is not a table", get_rel_name(PG_GETARG_OID(1))),
                 errdetail("kavrin_create_child_view makes a view of a table or a partitioned table.")));
    const ViewSource source = readViewSource(PG_GETARG_OID(1), PG_GETARG_NAME(2));
    int count;
    const ViewColumn *columns = readColumns(PG_GETARG_ARRAYTYPE_P(3), source, &count);
    // An unqualified view name is resolved here by the caller's search_path, before makeView
    // replaces it.
    const Oid namespaceId = RangeVarGetCreationNamespace(target);
    // The schema of this very function, so the view and triggers find their functions wherever the
    // extension is installed.
    const Oid schema = get_func_namespace(fcinfo->flinfo->fn_oid);
    const ChildStatements s{quote_identifier(get_namespace_name(schema)),
                            quote_qualified_identifier(get_namespace_name(namespaceId), target->relname), &source,
                            columns, count};
    makeView(s);
    const Oid view = get_relname_relid(target->relname, namespaceId);
    // What the triggers will read of it.
    Relation relation = relation_open(view, AccessShareLock);
    (void) readChildView(relation, schema, CurrentMemoryContext);
    relation_close(relation, AccessShareLock);
    PG_RETURN_OID(view);
}
