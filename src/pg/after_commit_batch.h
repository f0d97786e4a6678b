// What a worker reads and writes in kavrin_after_commit_calls, each in a
// transaction of its own: the next batch of requests (marked sending in one
// commit before any is sent), their outcomes, the rows a crash left sending,
// the finished rows past retention, and when the next work comes due. A false
// return means the table is gone (the extension was dropped).
#ifndef ZOROVUDI_PG_AFTER_COMMIT_BATCH_H
#define ZOROVUDI_PG_AFTER_COMMIT_BATCH_H

#include "frame.h"

extern "C" {
#include "datatype/timestamp.h"
}

struct AcRequest {
    int64 id;
    char *channel; // zero-terminated
    bool byteaForm;
    char *request;
    uint32 requestLength;
    int timeoutMs;
    int attempts; // this one included
    int maxAttempts;
};

struct AcOutcome {
    int64 id;
    const char *state;
    int attempts;
    bool finished;
    TimestampTz notBefore; // 0: unchanged
    const char *reply;     // nullptr: none
    uint32 replyLength;
    char sqlstate[6];    // "": none
    const char *message; // nullptr: none
};

// Channels whose requests are not picked now, and those whose first request
// alone is (a probe after a pause).
struct AcChannels {
    const char **paused;
    int pausedCount;
    const char **probing;
    int probingCount;
};

// Marks up to `limit` due requests with ids above `after` sending (in the
// order of their ids, none of a paused channel, one of each probing channel)
// and gives them, copied into `context`, with the marking transaction's id.
bool acPickBatch(const AcChannels *channels, int64 after, int limit, MemoryContext context, AcRequest **out, int *count,
                 uint32 *xid);

// Writes the outcomes of rows found sending; NOTIFY for the finished ones.
bool acWriteOutcomes(const AcOutcome *outcomes, int count);

// The rows of another database are cancelled (a copy does not send its
// original's), and the rows left sending by a worker that stopped are
// settled: those its record of the batch shows never sent are queued again
// as they were; the others count as maybe sent (queued again while
// attempts are left, else unknown). Gives how many were settled.
bool acRecover(int *settled);

// Deletes up to `limit` rows finished before `cutoff`; gives how many.
bool acDeleteFinished(TimestampTz cutoff, int limit, int *deleted);

// When the next queued request of a channel not paused comes due, and when
// the oldest finished row was finished (0: none).
bool acNextDue(const AcChannels *channels, TimestampTz *queuedDue, TimestampTz *oldestFinished);

#endif
