// What a worker has handed to the call bridge in its current batch, kept in
// a file of its database in the shared-memory directory, beside the
// channels' files: it outlives a crash or an immediate restart of the
// server, and goes with the host (whose application server then lost its
// requests too). The batch's rows are marked sending in one commit; before
// each request is put on its queue its id is written here, so that after a
// crash the rows of that batch with higher ids are known never to have been
// sent and are queued again as they were. Without a trusted record (none,
// another batch's, one written by another user) every row found sending
// counts as maybe sent.
#ifndef ZOROVUDI_PG_AFTER_COMMIT_SENT_H
#define ZOROVUDI_PG_AFTER_COMMIT_SENT_H

#include "frame.h"

// Starts the record of a batch marked by the transaction xid; false when
// none can be kept (then nothing of the batch is ever taken for unsent).
bool acSentBegin(Oid database, uint32 xid);

// Before the request is put: it is the last one handed over. A write that
// fails removes the record, so that it never claims less than was sent.
void acSentMark(int64 id);

struct AcSentRecord {
    bool valid;
    uint32 xid;
    int64 lastSent;
};

// The record of the database's last batch, as a crash left it.
AcSentRecord acSentRead(Oid database);

// Removes the database's record (a dropped database).
void acSentRemove(Oid database);

#endif
