// The module's magic block and its load-time setup. The SQL-callable
// functions live in the other files of src/pg, one file a surface.
//
// Server calls (detoasting, palloc, elog, lock waits, encoding checks) may
// longjmp, so the SQL-callable functions hold no C++ object with a
// destructor; the C++ parts they call (locator, readers, queues) never touch
// the server.

#include "call_bridge.h"

#include "after_commit.h"

extern "C" {
#include "postgres.h"

#include "fmgr.h"

// From 18 the magic block names the module, for pg_get_loaded_modules();
// the Makefile passes the extension's version.
#if PG_VERSION_NUM >= 180000
PG_MODULE_MAGIC_EXT(.name = "zorovudi", .version = ZOROVUDI_VERSION);
#else
PG_MODULE_MAGIC;
#endif

PGDLLEXPORT void _PG_init(void);
}

void _PG_init(void)
{
    // Before the call bridge reserves the settings' prefix, which drops the
    // placeholders of settings not yet defined.
    afterCommitInit();
    callBridgeInit();
}
