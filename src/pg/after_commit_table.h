// The table of calls after commit, found where the extension keeps it, and
// statements on it run as its owner under a fixed search_path: the callers
// are granted nothing on the table, and nothing of their session (a schema,
// an operator of theirs) reaches the statements.
#ifndef ZOROVUDI_PG_AFTER_COMMIT_TABLE_H
#define ZOROVUDI_PG_AFTER_COMMIT_TABLE_H

#include "frame.h"

extern "C" {
#include "executor/spi.h"
}

struct AcTable {
    Oid relation;
    Oid owner;
    const char *name; // schema-qualified and quoted, palloc'd
};

// The table in the schema of the function called (the extension's); an
// error when it is missing.
void acTableOfFunction(FunctionCallInfo fcinfo, AcTable *out);

// The extension's table in this database, locked for writing; false when the
// extension or the table is gone (dropped meanwhile).
bool acTableOfDatabase(AcTable *out);

struct AcAsOwner {
    Oid user;
    int context;
    int gucLevel;
};

// Becomes the table's owner with search_path 'pg_catalog, pg_temp' until
// acRestoreUser; an error between is undone by the (sub)transaction's abort.
void acBecomeOwner(const AcTable *table, AcAsOwner *saved);
void acRestoreUser(const AcAsOwner *saved);

// A statement on the table kept from call to call, prepared again when the
// table or its name changed. `format` holds one %s, the table's name.
struct AcPlan {
    Oid relation;
    char name[2 * NAMEDATALEN + 8];
    SPIPlanPtr plan;
};

SPIPlanPtr acPlanOf(AcPlan *cache, const AcTable *table, const char *format, int argumentCount, Oid *types);

#endif
