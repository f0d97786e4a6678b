// The dictionary: kavrin_define and kavrin_undefine, which a table's owner
// calls to name its record's fields; the event trigger that forgets the
// fields of what is dropped; and reading an entry by name.
//
// Nobody but its owner writes kavrin_dictionary itself (everyone reads it):
// kavrin_define and kavrin_undefine check the caller's rights on the table,
// then write as the dictionary's owner, as a SECURITY DEFINER function
// would, in a restricted operation with search_path set to pg_catalog, so
// that nothing of the caller's (an operator, a function) runs with those
// rights. Every statement is a fixed text with its values as parameters.

#include "convert/conversion.h"
#include "records/positions.h"

#include "convert.h"
#include "dictionary.h"
#include "frame.h"
#include "views_columns.h"

extern "C" {
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_class.h"
#include "catalog/pg_extension.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_type.h"
#include "commands/event_trigger.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/syscache.h"

// Keeps one dictionary row for each field, keyed by table, record column and field name, and turns
// such a row back into a parsed column. The two SQL functions that write check their arguments and
// the table's ownership under the caller's own user id, look the dictionary up, and hand one
// statement to runAsOwner, which switches user around a single SPI call. The event trigger takes
// the same path without an ownership check, and does nothing once the dictionary is gone. Reading
// stays under the current user and rebuilds a spec from the stored columns, so writing and reading
// share readViewColumn as their parser.
PG_FUNCTION_INFO_V1(kavrin_define);
PG_FUNCTION_INFO_V1(kavrin_undefine);
PG_FUNCTION_INFO_V1(kavrin_dictionary_forget);
}

#include <cstring>

namespace {

const char *const kExtension = "zorovudi";
const char *const kDictionary = "kavrin_dictionary";

// Where the dictionary is and whom to write as, looked up again for each call, so nothing goes
// stale when the extension is dropped or moved to another schema. The table name is set whenever
// the relation is valid, and is ready to be put into a statement as it stands.
struct Dictionary {
    Oid relation;      // InvalidOid when there is none (the extension is being dropped)
    const char *table; // quoted and qualified
    Oid owner;
};

// The extension's schema, from its catalog row (the server exports no lookup
// of it before 16).
Oid extensionSchema()
{
    Relation extensions = table_open(ExtensionRelationId, AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, Anum_pg_extension_extname, BTEqualStrategyNumber, F_NAMEEQ, CStringGetDatum(kExtension));
    SysScanDesc scan = systable_beginscan(extensions, ExtensionNameIndexId, true, nullptr, 1, &key);
    // Extension names are unique, so one fetch settles it. The schema's OID is copied out of the
    // tuple before the scan ends, since the tuple belongs to the scan.
    const HeapTuple tuple = systable_getnext(scan);
    const Oid schema =
        HeapTupleIsValid(tuple) ? reinterpret_cast<Form_pg_extension>(GETSTRUCT(tuple))->extnamespace : InvalidOid;
    systable_endscan(scan);
    table_close(extensions, AccessShareLock);
    return schema;
}

// Gives InvalidOid as the relation, rather than an error, when either the extension's row or the
// table is missing. The drop trigger relies on that, as it can fire while the extension itself is
// going away; callers that need the table use requiredDictionary.
Dictionary findDictionary()
{
    Dictionary dictionary{InvalidOid, nullptr, InvalidOid};
    const Oid schema = extensionSchema();
    if (!OidIsValid(schema))
        return dictionary;
    dictionary.relation = get_relname_relid(kDictionary, schema);
    if (!OidIsValid(dictionary.relation))
        return dictionary;
    // The schema comes from the extension's row and not from search_path, so a table of the same
    // name in another schema is not picked up by the statements built on this text.
    dictionary.table = quote_qualified_identifier(get_namespace_name(schema), kDictionary);
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(dictionary.relation));
    if (HeapTupleIsValid(tuple)) {
        dictionary.owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->relowner;
        ReleaseSysCache(tuple);
    }
    return dictionary;
}

Dictionary requiredDictionary()
{
    const Dictionary dictionary = findDictionary();
    if (!OidIsValid(dictionary.relation))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("table %s of extension %s does not exist", kDictionary, kExtension)));
    return dictionary;
}

// What the caller was, while a statement runs as the dictionary's owner.
struct Caller {
    // The three values returnToCaller needs to put everything back: the user id, the security
    // flags that were in force, and the nesting level under which search_path was changed.
    Oid user;
    int securityContext;
    int settingsLevel;
};

// Each call must be paired with returnToCaller on the normal path. The rights of the caller have
// to be checked before this, because GetUserId() gives the dictionary's owner from here on.
Caller becomeOwner(const Dictionary &dictionary)
{
    Caller caller;
    GetUserIdAndSecContext(&caller.user, &caller.securityContext);
    // The new flags are added to those already in force, so a restriction set by an outer function
    // stays. SECURITY_LOCAL_USERID_CHANGE keeps the statement from changing the role, and
    // SECURITY_RESTRICTED_OPERATION bars operations that would leave changes behind in the
    // session.
    SetUserIdAndSecContext(dictionary.owner,
                           caller.securityContext | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
    // The new level must be opened before the setting is changed: GUC_ACTION_SAVE ties the old
    // search_path to this level, and closing it brings that value back. Naming pg_temp last
    // matters too, since the server searches temporary tables first when the path leaves it out.
    caller.settingsLevel = NewGUCNestLevel();
    set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0,
                      false);
    return caller;
}

// An error in between is undone by the transaction's (or subtransaction's)
// abort, which restores the user and the settings.
void returnToCaller(const Caller &caller)
{
    // Rolls back the settings made at the saved level or deeper, which here restores the caller's
    // search_path, and then gives back the user id, in the reverse order of becomeOwner.
    AtEOXact_GUC(false, caller.settingsLevel);
    SetUserIdAndSecContext(caller.user, caller.securityContext);
}

// Runs one statement of the dictionary's owner; gives the rows it touched.
uint64 runAsOwner(const Dictionary &dictionary, const char *sql, int count, Oid *types, Datum *values,
                  const char *nulls, int expected)
{
    // The user is switched before SPI_connect and given back after SPI_finish, so planning and
    // running both happen with the owner's rights. The statement text and parameter values are
    // built by the callers beforehand, under the caller's user id.
    const Caller caller = becomeOwner(dictionary);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "kavrin_dictionary: SPI_connect failed");
    // The false makes this a read-write execution, which a statement that changes rows needs, and
    // the 0 sets no limit on the rows. A result code other than the expected one is an error, so a
    // caller sees a row count only from the kind of statement it asked for.
    const int result = SPI_execute_with_args(sql, count, types, values, nulls, false, 0);
    if (result != expected)
        elog(ERROR, "kavrin_dictionary: statement failed (%d): %s", result, sql);
    // Copied before SPI_finish, because SPI_processed is a global that an enclosing SPI user also
    // relies on and that does not keep this statement's count afterwards.
    const uint64 rows = SPI_processed;
    SPI_finish();
    returnToCaller(caller);
    return rows;
}

void refuseNull(FunctionCallInfo fcinfo, int argument, const char *what, const char *function)
{
    // kavrin_define is not strict, so the server calls it with NULLs too. This has to come before
    // the PG_GETARG macros, which would take the meaningless datum of a NULL argument as a value
    // or a pointer.
    if (PG_ARGISNULL(argument))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("%s of %s must not be NULL", what, function)));
}

// The table of the records: one its caller owns, not temporary (its fields
// would outlive it). Gives its name.
const char *ownedSource(Oid source, const char *function)
{
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(source));
    if (!HeapTupleIsValid(tuple))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("relation with OID %u does not exist", source)));
    const Form_pg_class form = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple));
    const char kind = form->relkind;
    const char persistence = form->relpersistence;
    // The name and the two one-letter codes are copied while the cache entry is held; after
    // ReleaseSysCache the tuple may go away, and the messages below still need them.
    const char *name = pstrdup(NameStr(form->relname));
    ReleaseSysCache(tuple);
    if (kind != RELKIND_RELATION && kind != RELKIND_PARTITIONED_TABLE && kind != RELKIND_FOREIGN_TABLE)
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s\" is not a table", name),
                 errdetail("%s names the fields of a table, a partitioned table or a foreign table.", function)));
#if PG_VERSION_NUM >= 160000
    // Tests the current user, so it only means something before becomeOwner; after it, the
    // dictionary's owner would be the one tested.
    const bool owner = object_ownercheck(RelationRelationId, source, GetUserId());
#else
    const bool owner = pg_class_ownercheck(source, GetUserId());
#endif
    if (!owner)
        aclcheck_error(ACLCHECK_NOT_OWNER, get_relkind_objtype(kind), name);
    if (persistence == RELPERSISTENCE_TEMP)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("%s does not name the fields of temporary table \"%s\"", function, name),
                        errdetail("The dictionary would keep them after the table is gone with its session.")));
    return name;
}

AttrNumber recordColumnOf(Oid source, const char *table, const char *column)
{
    // get_attnum gives 0 for a name that is missing or belongs to a dropped column, and a negative
    // number for a system column such as ctid, so one comparison refuses them all.
    const AttrNumber number = get_attnum(source, column);
    if (number <= 0)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_COLUMN),
                        errmsg("column \"%s\" of relation \"%s\" does not exist", column, table)));
    // A domain is looked through to its base type, so a column of a domain over text is taken like
    // a text column.
    const Oid type = getBaseType(get_atttype(source, number));
    if (type != TEXTOID && type != BYTEAOID)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("record column \"%s\" must be of type text or bytea", column)));
    return number;
}

// The element type of an array, or InvalidOid for a type that is not one; this is what makes a
// field multivalued. For text[] the element is text, whose array type is text[] again, so it
// counts. int2vector has the element int2, whose array type is int2[] and not int2vector, so it
// does not. Domains over arrays are looked through first.
Oid elementOf(Oid type)
{
    const Oid base = getBaseType(type);
    const Oid element = get_element_type(base);
    // A true array type, not one of the fixed vectors that share its form.
    return OidIsValid(element) && get_array_type(element) == base ? element : InvalidOid;
}

bool inCatalog(Oid type)
{
    HeapTuple tuple = SearchSysCache1(TYPEOID, ObjectIdGetDatum(type));
    if (!HeapTupleIsValid(tuple))
        return false;
    const bool catalog = reinterpret_cast<Form_pg_type>(GETSTRUCT(tuple))->typnamespace == PG_CATALOG_NAMESPACE;
    ReleaseSysCache(tuple);
    return catalog;
}

// A type as the entry keeps it: qualified unless it is the server's own, so
// that no search_path reads it as another.
const char *typeText(Oid type, int32 typmod)
{
    // An array of the server's own type is the server's own too (text[]).
    const Oid element = get_element_type(type);
    const Oid named = OidIsValid(element) ? element : type;
    // The type modifier is written out with the type, so a varchar column with typmod 24 is kept
    // as character varying(20), the 4 bytes of header being taken off, and reads back with its
    // length.
    bits16 flags = FORMAT_TYPE_TYPEMOD_GIVEN;
    if (!inCatalog(named))
        flags |= FORMAT_TYPE_FORCE_QUALIFY;
    return format_type_extended(type, typmod, flags);
}

// Right for numbers, dates and times, and what converts to them.
char defaultJustification(const ViewColumn &column)
{
    // A decimal, date or time conversion decides for 'R' whatever the type, so a text field with a
    // date conversion is right-justified. Other conversions decide nothing and fall through to the
    // type.
    if (column.conversion != nullptr) {
        const MvConversionKind kind = column.conversion->kind;
        if (kind == MvConversionKind::decimal || kind == MvConversionKind::date || kind == MvConversionKind::time)
            return 'R';
    }
    const Oid element = elementOf(column.type);
    char category;
    bool preferred;
    // An array is judged by its element, since arrays have a category of their own that would
    // always give 'L': int4[] is tested as int4, is numeric, and gives 'R'. Text without one of
    // the conversions above gives 'L'.
    get_type_category_preferred(getBaseType(OidIsValid(element) ? element : column.type), &category, &preferred);
    return category == TYPCATEGORY_NUMERIC || category == TYPCATEGORY_DATETIME || category == TYPCATEGORY_TIMESPAN
               ? 'R'
               : 'L';
}

Datum nameDatum(const char *name)
{
    // A name datum points to a fixed block of NAMEDATALEN bytes that the server copies whole, so a
    // shorter C string cannot be passed directly. The block is zeroed first and the text copied
    // into it, cut if it is too long.
    Name value = static_cast<Name>(palloc0(NAMEDATALEN));
    namestrcpy(value, name);
    return NameGetDatum(value);
}

const char *optionalText(FunctionCallInfo fcinfo, int argument)
{
    return PG_ARGISNULL(argument) ? nullptr : text_to_cstring(PG_GETARG_TEXT_PP(argument));
}

Datum textOrNull(const char *text)
{
    // The 0 is only a placeholder: the caller must also mark the parameter with 'n' in its nulls
    // string, or the server would follow it as a pointer.
    return text == nullptr ? 0 : CStringGetTextDatum(text);
}

} // namespace

// (source regclass, record_column name, spec text, association text,
// heading text, justification text): not strict, the last three default to NULL.
extern "C" Datum kavrin_define(PG_FUNCTION_ARGS)
{
    const char *const function = "kavrin_define";
    refuseNull(fcinfo, 0, "source", function);
    refuseNull(fcinfo, 1, "record_column", function);
    refuseNull(fcinfo, 2, "spec", function);
    const Oid source = PG_GETARG_OID(0);
    const char *recordColumn = NameStr(*PG_GETARG_NAME(1));
    const char *table = ownedSource(source, function);
    const AttrNumber recordNumber = recordColumnOf(source, table, recordColumn);

    const ViewColumn column = readViewColumn(text_to_cstring(PG_GETARG_TEXT_PP(2)), SpecConversion::taken);
    const AttrNumber taken = get_attnum(source, column.name);
    // The record column's own name is allowed for a field, any other user column's is refused.
    // With the record column at number 3, a field whose name resolves to 3 passes, one that
    // resolves to 2 is an error, and one that resolves to 0 names no column.
    if (taken > 0 && taken != recordNumber)
        ereport(ERROR, (errcode(ERRCODE_DUPLICATE_COLUMN),
                        errmsg("field \"%s\" has the name of a column of table \"%s\"", column.name, table),
                        errdetail("A view of the table holds its columns and its fields side by side.")));
    // A pseudo-type such as anyelement or record can be named but not be the type of a stored or
    // selected column, so it is refused before it reaches the dictionary.
    if (get_typtype(column.type) == TYPTYPE_PSEUDO)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("field \"%s\" cannot be of type %s", column.name, format_type_be(column.type))));
    const bool multivalued = OidIsValid(elementOf(column.type));

    const char *association = optionalText(fcinfo, 3);
    if (association != nullptr && association[0] == '\0')
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("association of %s is empty", function),
                        errhint("Give the association's name, or NULL for none.")));
    if (association != nullptr && !multivalued)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("field \"%s\" is single-valued and belongs to no association", column.name),
                        errdetail("An association's fields are multivalued: their type is an array, value i of "
                                  "each belonging to line i.")));
    const char *justification = optionalText(fcinfo, 5);
    if (justification != nullptr && std::strcmp(justification, "L") != 0 && std::strcmp(justification, "R") != 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid justification \"%s\"", justification),
                        errdetail("A field is justified 'L' (left, sorted by its bytes) or 'R' (right, its numbers "
                                  "sorted as numbers); NULL takes 'R' for numbers, dates and times.")));
    // Worked out even when a justification was given, and used only when it was NULL. The row thus
    // always stores 'L' or 'R', and a default is fixed when the field is defined.
    const char defaulted[2] = {defaultJustification(column), '\0'};

    const Dictionary dictionary = requiredDictionary();
    // Defining a field again replaces its type, position and all the rest, so an argument left
    // NULL the second time clears the old association or heading instead of keeping it. ON
    // CONFLICT needs a unique index on source, record_column and name, which also means at most
    // one row for a key.
    const char *sql = psprintf(
        "INSERT INTO %s AS d (source, record_column, name, type, \"position\", conversion, multivalued, "
        "association, heading, justification) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
        "ON CONFLICT (source, record_column, name) DO UPDATE SET type = excluded.type, "
        "\"position\" = excluded.\"position\", conversion = excluded.conversion, multivalued = excluded.multivalued, "
        "association = excluded.association, heading = excluded.heading, justification = excluded.justification",
        dictionary.table);
    // The types, values and nulls below run in step with $1 to $10, so a column added to the
    // statement needs an entry at the same place in all three. The conversion is stored in its
    // canonical text, not as the caller spelled it.
    Oid types[10] = {REGCLASSOID, NAMEOID, NAMEOID, TEXTOID, TEXTOID, TEXTOID, BOOLOID, TEXTOID, TEXTOID, TEXTOID};
    const char *conversion = column.conversion != nullptr ? conversionText(*column.conversion) : nullptr;
    const char *heading = optionalText(fcinfo, 4);
    Datum values[10] = {ObjectIdGetDatum(source),
                        nameDatum(recordColumn),
                        nameDatum(column.name),
                        CStringGetTextDatum(typeText(column.type, column.typmod)),
                        CStringGetTextDatum(positionText(column.position)),
                        textOrNull(conversion),
                        BoolGetDatum(multivalued),
                        textOrNull(association),
                        textOrNull(heading),
                        CStringGetTextDatum(justification != nullptr ? justification : defaulted)};
    // SPI reads one character for each parameter, 'n' for NULL and a space for a value. Only
    // conversion, association and heading can be NULL here.
    const char nulls[11] = {' ',
                            ' ',
                            ' ',
                            ' ',
                            ' ',
                            conversion == nullptr ? 'n' : ' ',
                            ' ',
                            association == nullptr ? 'n' : ' ',
                            heading == nullptr ? 'n' : ' ',
                            ' ',
                            '\0'};
    // INSERT with ON CONFLICT DO UPDATE reports SPI_OK_INSERT whether it inserted or updated, so
    // one expected code covers both.
    runAsOwner(dictionary, sql, 10, types, values, nulls, SPI_OK_INSERT);
    PG_RETURN_VOID();
}

// (source regclass, record_column name, name name), declared strict.
extern "C" Datum kavrin_undefine(PG_FUNCTION_ARGS)
{
    const Oid source = PG_GETARG_OID(0);
    const char *recordColumn = NameStr(*PG_GETARG_NAME(1));
    const char *name = NameStr(*PG_GETARG_NAME(2));
    const char *table = ownedSource(source, "kavrin_undefine");
    const Dictionary dictionary = requiredDictionary();
    // The entry is matched by its names alone, without looking the record column up in the table.
    // The operators are spelled with their schema, so the comparison does not depend on
    // search_path.
    const char *sql = psprintf("DELETE FROM %s WHERE source OPERATOR(pg_catalog.=) $1 AND record_column "
                               "OPERATOR(pg_catalog.=) $2 AND name OPERATOR(pg_catalog.=) $3",
                               dictionary.table);
    Oid types[3] = {REGCLASSOID, NAMEOID, NAMEOID};
    Datum values[3] = {ObjectIdGetDatum(source), nameDatum(recordColumn), nameDatum(name)};
    // The three columns are the key, so the count is 0 or 1, and 0 means there was nothing to
    // remove. By then runAsOwner has already gone back to the caller, so the error is raised under
    // the caller's user id.
    if (runAsOwner(dictionary, sql, 3, types, values, nullptr, SPI_OK_DELETE) == 0)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("field \"%s\" of column \"%s\" of table \"%s\" is not in the dictionary", name,
                               recordColumn, table),
                        errhint("Names are kept as the catalog holds them: folded to lower case unless quoted.")));
    PG_RETURN_VOID();
}

// The event trigger on sql_drop: a dropped table, or a dropped record
// column, takes its fields with it.
extern "C" Datum kavrin_dictionary_forget(PG_FUNCTION_ARGS)
{
    if (!CALLED_AS_EVENT_TRIGGER(fcinfo))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("kavrin_dictionary_forget is called by its event trigger only")));
    // The quiet lookup is needed here: while the extension is being dropped its table may already
    // be gone, and an error would make the drop itself fail.
    const Dictionary dictionary = findDictionary();
    if (!OidIsValid(dictionary.relation))
        PG_RETURN_VOID();
    // A dropped table is listed with objsubid 0 and takes all its fields. A dropped column has its
    // own number there and the address {schema, table, column}, so address_names[3] is its name:
    // dropping column rec of public.sales removes only the fields of rec. Other relations, such as
    // indexes, share the pg_class test but match no source.
    const char *sql = psprintf(
        "DELETE FROM %s d USING pg_catalog.pg_event_trigger_dropped_objects() o "
        "WHERE o.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass "
        "AND d.source OPERATOR(pg_catalog.=) o.objid "
        "AND (o.objsubid OPERATOR(pg_catalog.=) 0 OR d.record_column OPERATOR(pg_catalog.=) o.address_names[3])",
        dictionary.table);
    // Runs as the dictionary's owner because whoever drops a table need not have any right to
    // delete from the dictionary. Removing no rows is normal, since most drops concern tables
    // without fields, so the count is ignored.
    runAsOwner(dictionary, sql, 0, nullptr, nullptr, nullptr, SPI_OK_DELETE);
    PG_RETURN_VOID();
}

// Gives false, with the entry untouched, when no field has that name; a missing dictionary is an
// error instead. The strings put into the entry live in the memory context that was current at the
// call.
bool readDictionaryEntry(Oid source, const char *recordColumn, const char *name, DictionaryEntry *entry)
{
    const Dictionary dictionary = requiredDictionary();
    // Taken before SPI_connect, which switches to a context of its own that SPI_finish frees. The
    // fetched values are copied here so that they outlive it.
    const MemoryContext caller = CurrentMemoryContext;
    const char *sql = psprintf("SELECT type, \"position\", conversion, association, heading, justification FROM %s "
                               "WHERE source OPERATOR(pg_catalog.=) $1 AND record_column OPERATOR(pg_catalog.=) $2 "
                               "AND name OPERATOR(pg_catalog.=) $3",
                               dictionary.table);
    Oid types[3] = {REGCLASSOID, NAMEOID, NAMEOID};
    Datum values[3] = {ObjectIdGetDatum(source), nameDatum(recordColumn), nameDatum(name)};
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "kavrin_dictionary: SPI_connect failed");
    // Read-only execution uses the snapshot already active, so a field defined earlier in the same
    // command may not be visible yet. The limit of 1 loses nothing, as the three columns are the
    // key.
    const int result = SPI_execute_with_args(sql, 3, types, values, nullptr, true, 1);
    if (result != SPI_OK_SELECT)
        elog(ERROR, "kavrin_dictionary: reading an entry failed (%d)", result);
    const bool found = SPI_processed == 1;
    const char *fields[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (found) {
        for (int i = 0; i < 6; ++i) {
            // SPI numbers columns from 1 and the array from 0, so fields[0] is type and fields[5]
            // is justification. A NULL column stays a null pointer, which is how a missing
            // conversion, association or heading is told apart from an empty text.
            const char *value = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, i + 1);
            fields[i] = value == nullptr ? nullptr : MemoryContextStrdup(caller, value);
        }
    }
    SPI_finish();
    if (!found)
        return false;
    // The entry's parts as a spec, read as kavrin_define read the one it was given.
    const char *spec = psprintf("%s %s %s%s%s", quote_identifier(name), fields[0], fields[1],
                                fields[2] != nullptr ? " " : "", fields[2] != nullptr ? fields[2] : "");
    // For a field price of type numeric at position 9 with conversion decimal(2), the text read
    // here is price numeric 9 decimal(2); without a conversion it ends after the 9. The name is
    // quoted where needed, so that capitals or spaces in it survive the parsing.
    entry->column = readViewColumn(spec, SpecConversion::taken);
    // Worked out again from the type instead of read from the stored multivalued column, by the
    // same test kavrin_define used to fill it.
    entry->multivalued = OidIsValid(elementOf(entry->column.type));
    entry->association = fields[3];
    entry->heading = fields[4];
    entry->justification = fields[5] != nullptr ? fields[5][0] : 'L';
    return true;
}
