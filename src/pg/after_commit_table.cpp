/*
 * Finds the table of calls after commit and prepares statements on it. The schema to look in comes
 * either from the SQL function being called or from the extension's catalog row. The AcTable
 * filled by either lookup feeds the rest: its owner is the user switched to, and its relation and
 * quoted name decide whether a cached plan still fits.
 */
#include "after_commit.h"
#include "after_commit_table.h"

extern "C" {
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/skey.h"
#include "access/table.h"
#include "catalog/pg_class.h"
#include "catalog/pg_extension.h"
#include "catalog/indexing.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
}

#include <cstdio>

namespace {

Oid ownerOf(Oid relation)
{
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relation));
    if (!HeapTupleIsValid(tuple))
        return InvalidOid;
    const Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->relowner;
    ReleaseSysCache(tuple);
    return owner;
}

bool tableIn(Oid schema, AcTable *out)
{
    out->relation = OidIsValid(schema) ? get_relname_relid(kAcTable, schema) : InvalidOid;
    if (!OidIsValid(out->relation))
        return false;
    out->owner = ownerOf(out->relation);
    const char *schemaName = get_namespace_name(schema);
    // Owner and schema name come from separate lookups, so either can be gone after the table was
    // found; out is then only partly filled and must not be used.
    if (!OidIsValid(out->owner) || schemaName == nullptr)
        return false;
    out->name = quote_qualified_identifier(schemaName, kAcTable);
    return true;
}

// The schema of the extension in this database; InvalidOid without one.
Oid extensionSchema(void)
{
    Relation relation = table_open(ExtensionRelationId, AccessShareLock);
    NameData name;
    namestrcpy(&name, kAcExtension);
    ScanKeyData key;
    ScanKeyInit(&key, Anum_pg_extension_extname, BTEqualStrategyNumber, F_NAMEEQ, NameGetDatum(&name));
    SysScanDesc scan = systable_beginscan(relation, ExtensionNameIndexId, true, nullptr, 1, &key);
    HeapTuple tuple = systable_getnext(scan);
    // Read before the scan ends, since the tuple belongs to the scan.
    const Oid schema =
        HeapTupleIsValid(tuple) ? reinterpret_cast<Form_pg_extension>(GETSTRUCT(tuple))->extnamespace : InvalidOid;
    systable_endscan(scan);
    table_close(relation, AccessShareLock);
    return schema;
}

} // namespace

void acTableOfFunction(FunctionCallInfo fcinfo, AcTable *out)
{
    if (!tableIn(get_func_namespace(fcinfo->flinfo->fn_oid), out))
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("zorovudi: the table %s of the calls after commit is missing", kAcTable),
                        errhint("ALTER EXTENSION zorovudi UPDATE makes it.")));
}

bool acTableOfDatabase(AcTable *out)
{
    if (!tableIn(extensionSchema(), out))
        return false;
    // A DROP EXTENSION waited for here has dropped the table once the lock is
    // granted: the lock takes the invalidations, and the table is looked up
    // again.
    LockRelationOid(out->relation, RowExclusiveLock);
    if (!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(out->relation))) {
        UnlockRelationOid(out->relation, RowExclusiveLock);
        return false;
    }
    // The lock is kept on success and goes with the transaction.
    return true;
}

void acBecomeOwner(const AcTable *table, AcAsOwner *saved)
{
    GetUserIdAndSecContext(&saved->user, &saved->context);
    // Opened before search_path is set, so that closing this level brings back the caller's value.
    saved->gucLevel = NewGUCNestLevel();
    (void) set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SAVE, true, 0,
                             false);
    SetUserIdAndSecContext(table->owner, saved->context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
}

void acRestoreUser(const AcAsOwner *saved)
{
    SetUserIdAndSecContext(saved->user, saved->context);
    // Even with true (commit), a setting made with GUC_ACTION_SAVE is undone when its level
    // closes.
    AtEOXact_GUC(true, saved->gucLevel);
}

// A hit compares only relation and name, not format or types, so each AcPlan must serve a single
// statement. The name counts because it is part of the query text: a renamed schema keeps the
// relation's Oid.
SPIPlanPtr acPlanOf(AcPlan *cache, const AcTable *table, const char *format, int argumentCount, Oid *types)
{
    if (cache->plan != nullptr && cache->relation == table->relation && strcmp(cache->name, table->name) == 0)
        return cache->plan;
    if (cache->plan != nullptr) {
        SPI_freeplan(cache->plan);
        // Cleared at once, so that an error below leaves an empty cache, not a freed plan.
        cache->plan = nullptr;
    }
    // With NAMEDATALEN 64 the room is 136 bytes: two quoted 63-byte names and the dot take 131,
    // but doubled quotes inside a name can exceed it.
    if (strlen(table->name) >= sizeof cache->name)
        elog(ERROR, "zorovudi: table name %s too long", table->name);
    const int length = snprintf(nullptr, 0, format, table->name);
    char *query = static_cast<char *>(palloc(length + 1));
    snprintf(query, length + 1, format, table->name);
    SPIPlanPtr plan = SPI_prepare(query, argumentCount, types);
    if (plan == nullptr)
        elog(ERROR, "zorovudi: SPI_prepare failed: %s", SPI_result_code_string(SPI_result));
    // Without this the plan would be freed at SPI_finish.
    if (SPI_keepplan(plan) != 0)
        elog(ERROR, "zorovudi: SPI_keepplan failed");
    pfree(query);
    cache->relation = table->relation;
    strcpy(cache->name, table->name);
    cache->plan = plan;
    return plan;
}
