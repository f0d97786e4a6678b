// The module's magic block and its load-time setup. The SQL-callable
// functions live in the sql_*.cpp files, split by what they serve.
//
// Server calls (detoasting, palloc, elog, lock waits, encoding checks) may
// longjmp, so the SQL-callable functions hold no C++ object with a
// destructor; the C++ parts they call (locator, readers, queues) never touch
// the server.

extern "C" {
#include "postgres.h"

#include "fmgr.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
}

#include "sql_call_bridge.h"

void _PG_init(void)
{
    callBridgeInit();
}
