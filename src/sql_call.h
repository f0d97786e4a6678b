// The call bridge's part of loading the module: its setting and, when the
// library is preloaded, its shared memory.
#ifndef ZOROVUDI_SQL_CALL_H
#define ZOROVUDI_SQL_CALL_H

void callBridgeInit(void);

#endif
