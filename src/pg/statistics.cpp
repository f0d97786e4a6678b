// kavrin_create_statistics(source, record_column, VARIADIC positions):
// extended statistics on the expressions that queries and views write for
// the positions, so that ANALYZE gathers what the planner needs to estimate
// them. For each position F, F.V or F.V.S (canonical, as views write it):
//
//   <table>_<F>[_<V>[_<S>]]_text    kavrin_extract_text(rec, F, V, S)
//   <table>_<F>[_<V>[_<S>]]_text2   kavrin_extract_text2(rec, F, V, S)
//   <table>_<F>_count               kavrin_count(rec, F, 0)
//   <table>_<F>_split               kavrin_split(rec, F, 0)
//
// and with a type after the position ('4 date') that type's extractor too:
// _date (kavrin_extract_date), _time (kavrin_extract_time, for interval),
// _datetime (kavrin_extract_datetime, for timestamp). One object each: an
// object of one expression holds that expression's statistics alone, where
// several would also make the multivariate kinds of every combination.
//
// The objects go into the table's schema, named by the table (cut to fit a
// name) and the position, so that the table's DROP drops them and a second
// call finds them made: one of that name on the table is kept as it is; one
// on another table is an error. Every name is quoted and every function
// qualified by the extension's schema, so no search_path redirects them.
// Only the table's owner may make statistics on it, as CREATE STATISTICS
// itself requires.

#include "records/positions.h"
#include "records/write.h"

#include "frame.h"

extern "C" {
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_statistic_ext.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "parser/parse_type.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/syscache.h"

PG_FUNCTION_INFO_V1(kavrin_create_statistics);
}

#include <cstring>

namespace {

// One statistics object: its name and its one expression.
struct Statistic {
    const char *name;
    const char *expression;
};

struct Source {
    Oid relation;
    const char *name; // unquoted
    Oid schemaId;
    const char *schema;    // unquoted
    const char *qualified; // quoted
    const char *record;    // quoted
    const char *extension; // the extension's schema, quoted
};

Source readSource(FunctionCallInfo fcinfo)
{
    Source source{};
    source.relation = PG_GETARG_OID(0);
    Relation relation = table_open(source.relation, AccessShareLock);
    const char kind = relation->rd_rel->relkind;
    if (kind != RELKIND_RELATION && kind != RELKIND_PARTITIONED_TABLE && kind != RELKIND_MATVIEW &&
        kind != RELKIND_FOREIGN_TABLE)
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s\" is not a table", RelationGetRelationName(relation)),
                 errdetail("Statistics are made on a table, a partitioned table, a materialized view or a "
                           "foreign table.")));
#if PG_VERSION_NUM >= 160000
    const bool owner = object_ownercheck(RelationRelationId, source.relation, GetUserId());
#else
    const bool owner = pg_class_ownercheck(source.relation, GetUserId());
#endif
    if (!owner)
        aclcheck_error(ACLCHECK_NOT_OWNER, get_relkind_objtype(kind), RelationGetRelationName(relation));
    source.name = pstrdup(RelationGetRelationName(relation));
    source.schemaId = RelationGetNamespace(relation);
    source.schema = get_namespace_name(source.schemaId);
    source.qualified = quote_qualified_identifier(source.schema, source.name);

    const char *column = NameStr(*PG_GETARG_NAME(1));
    const AttrNumber number = get_attnum(source.relation, column);
    if (number <= 0)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_COLUMN),
                        errmsg("column \"%s\" of relation \"%s\" does not exist", column, source.name)));
    const Oid type = getBaseType(TupleDescAttr(RelationGetDescr(relation), number - 1)->atttypid);
    if (type != TEXTOID && type != BYTEAOID)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("record column \"%s\" must be of type text or bytea", column)));
    source.record = quote_identifier(column);
    source.extension = quote_identifier(get_namespace_name(get_func_namespace(fcinfo->flinfo->fn_oid)));
    table_close(relation, AccessShareLock);
    return source;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void refusePosition(const char *written, const char *why)
{
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid position \"%s\"", written), errdetail("%s", why),
             errhint("A position is F, F.V or F.V.S, with a type after it where queries read it so: "
                     "'5', '2.1', '4 date', '6 interval', '7 timestamp'.")));
}

// A position as written, and the extractor of its type (null for text).
struct Wanted {
    MvPosition position; // canonical
    const char *extractor;
    const char *kind;
};

Wanted readPosition(const char *written)
{
    const char *from = written;
    while (isSpace(*from))
        ++from;
    const char *end = from;
    while (*end != '\0' && !isSpace(*end))
        ++end;
    MvPosition position;
    if (!mvParsePosition(from, static_cast<int32>(end - from), &position))
        refusePosition(written, "It does not begin with one to three dot-separated integers from 0 to 2147483647.");
    Wanted wanted{mvCanonicalPosition(position), nullptr, "text"};
    if (wanted.position.field == 0)
        refusePosition(written, "Position 0 is the whole record, whose statistics ANALYZE gathers on its own.");

    while (isSpace(*end))
        ++end;
    if (*end == '\0')
        return wanted;
    Oid type;
    int32 typmod;
    // The server's own reading of a type name, which takes nothing else.
#if PG_VERSION_NUM >= 160000
    parseTypeString(end, &type, &typmod, nullptr);
#else
    parseTypeString(end, &type, &typmod, false);
#endif
    switch (type) {
    case TEXTOID:
        break;
    case DATEOID:
        wanted.extractor = "kavrin_extract_date";
        wanted.kind = "date";
        break;
    case INTERVALOID:
        wanted.extractor = "kavrin_extract_time";
        wanted.kind = "time";
        break;
    case TIMESTAMPOID:
        wanted.extractor = "kavrin_extract_datetime";
        wanted.kind = "datetime";
        break;
    default:
        refusePosition(written, "Its type is none of text, date, interval and timestamp, which the extractors give.");
    }
    return wanted;
}

// <table>_<position>_<kind>, the table's name cut (at a character) so that
// the whole fits in a name.
const char *statisticName(const Source &source, MvPosition position, int depth, const char *kind)
{
    StringInfoData suffix;
    initStringInfo(&suffix);
    appendStringInfo(&suffix, "_%d", position.field);
    if (depth >= 2)
        appendStringInfo(&suffix, "_%d", position.value);
    if (depth >= 3)
        appendStringInfo(&suffix, "_%d", position.subvalue);
    appendStringInfo(&suffix, "_%s", kind);
    const int room = NAMEDATALEN - 1 - suffix.len;
    const int length = pg_mbcliplen(source.name, static_cast<int>(std::strlen(source.name)), room);
    return psprintf("%.*s%s", length, source.name, suffix.data);
}

const char *extractorCall(const Source &source, const char *function, MvPosition p)
{
    return psprintf("%s.%s(%s, %d, %d, %d)", source.extension, function, source.record, p.field, p.value, p.subvalue);
}

const char *fieldCall(const Source &source, const char *function, int32 field)
{
    return psprintf("%s.%s(%s, %d, 0)", source.extension, function, source.record, field);
}

// The statistics the positions ask for, each once, in the order of the positions.
Statistic *wantedStatistics(const Source &source, ArrayType *positions, int *count)
{
    Datum *texts;
    bool *nulls;
    int given;
    deconstruct_array(positions, TEXTOID, -1, false, TYPALIGN_INT, &texts, &nulls, &given);
    if (given == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("kavrin_create_statistics needs a position"),
                        errhint("Give the positions that queries read, as '5' or '4 date'.")));
    // At most five statistics a position.
    Statistic *statistics = static_cast<Statistic *>(palloc(sizeof(Statistic) * given * 5));
    *count = 0;
    auto add = [&](const char *name, const char *expression) {
        for (int i = 0; i < *count; ++i)
            if (std::strcmp(statistics[i].name, name) == 0)
                return;
        statistics[(*count)++] = Statistic{name, expression};
    };
    for (int i = 0; i < given; ++i) {
        if (nulls[i])
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("position %d is NULL", i + 1)));
        const Wanted wanted = readPosition(text_to_cstring(DatumGetTextPP(texts[i])));
        const MvPosition p = wanted.position;
        const int depth = mvPositionDepth(p);
        add(statisticName(source, p, depth, "text"), extractorCall(source, "kavrin_extract_text", p));
        add(statisticName(source, p, depth, "text2"), extractorCall(source, "kavrin_extract_text2", p));
        if (wanted.extractor != nullptr)
            add(statisticName(source, p, depth, wanted.kind), extractorCall(source, wanted.extractor, p));
        const MvPosition field{p.field, 0, 0};
        add(statisticName(source, field, 1, "count"), fieldCall(source, "kavrin_count", p.field));
        add(statisticName(source, field, 1, "split"), fieldCall(source, "kavrin_split", p.field));
    }
    return statistics;
}

// Whether the object is to be made: false when the table has it already.
bool toMake(const Source &source, const Statistic &statistic)
{
    HeapTuple tuple =
        SearchSysCache2(STATEXTNAMENSP, CStringGetDatum(statistic.name), ObjectIdGetDatum(source.schemaId));
    if (!HeapTupleIsValid(tuple))
        return true;
    const Oid on = reinterpret_cast<Form_pg_statistic_ext>(GETSTRUCT(tuple))->stxrelid;
    ReleaseSysCache(tuple);
    if (on != source.relation)
        ereport(ERROR, (errcode(ERRCODE_DUPLICATE_OBJECT),
                        errmsg("statistics object \"%s\" already exists on another table", statistic.name),
                        errdetail("It is on table \"%s\".", get_rel_name(on)),
                        errhint("Drop it, or rename one of the tables.")));
    return false;
}

} // namespace

// Declared strict: kavrin_create_statistics(source regclass, record_column
// name, VARIADIC positions text[]) RETURNS SETOF name, the objects' names,
// made or found made.
extern "C" Datum kavrin_create_statistics(PG_FUNCTION_ARGS)
{
    const Source source = readSource(fcinfo);
    int count;
    const Statistic *statistics = wantedStatistics(source, PG_GETARG_ARRAYTYPE_P(2), &count);

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "kavrin_create_statistics: SPI_connect failed");
    for (int i = 0; i < count; ++i) {
        if (!toMake(source, statistics[i]))
            continue;
        const char *sql = psprintf("CREATE STATISTICS %s ON (%s) FROM %s",
                                   quote_qualified_identifier(source.schema, statistics[i].name),
                                   statistics[i].expression, source.qualified);
        const int result = SPI_execute(sql, false, 0);
        if (result < 0)
            elog(ERROR, "kavrin_create_statistics: SPI_execute failed (%d) for: %s", result, sql);
    }
    SPI_finish();

    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
    ReturnSetInfo *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    for (int i = 0; i < count; ++i) {
        NameData name;
        namestrcpy(&name, statistics[i].name);
        Datum values[1] = {NameGetDatum(&name)};
        bool isNull[1] = {false};
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, isNull);
    }
    return static_cast<Datum>(0);
}
