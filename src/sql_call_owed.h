// Replies owed on a channel's response queue to calls that gave up waiting
// for them. One server answers a channel's requests in order, so the next
// call takes and discards that many before it takes its own. The count lives
// in the server's shared memory: it is cluster-wide and survives the aborted
// transaction of the call that gave up. That memory exists only when the
// library is in shared_preload_libraries; without it nothing is counted.
#ifndef ZOROVUDI_SQL_CALL_OWED_H
#define ZOROVUDI_SQL_CALL_OWED_H

#include "sql_frame.h"

#include "mq_identity.h"

// Channels counted at once: a channel needs an entry while a call on it is
// in flight or replies are owed on it, and keeps it until another needs it.
constexpr int kOwedChannels = 1024;

// Called from _PG_init: reserves the shared memory when preloading.
void owedRepliesInit(void);

// Whether counts are kept (the library was preloaded).
bool owedRepliesKept(void);

// Adds delta to the count of the response queue `queue` of the channel whose
// name hashes to channelHash and gives the count before in *before. false
// only when delta > 0 and every entry is taken by queues that are owed
// replies. Holds the table's lock for a few instructions, raises nothing.
bool owedRepliesAdd(const MqIdentity *queue, uint64 channelHash, int delta, uint32 *before);

// The count of that queue, 0 when none is owed; -1 when counts are not kept.
int64 owedRepliesOf(const MqIdentity *queue);

#endif
