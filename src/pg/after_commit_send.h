// One round trip of a call after commit, as kavrin_call makes it (the same
// trust checks, channel locks and count of owed replies), for a worker that
// must not raise: the outcome says whether the request was put on its queue,
// and a failure comes back with its SQLSTATE and message. The one place the
// workers reach the call bridge.
#ifndef ZOROVUDI_PG_AFTER_COMMIT_SEND_H
#define ZOROVUDI_PG_AFTER_COMMIT_SEND_H

#include "frame.h"

enum class AcSendEnd {
    replied,     // the reply is in reply
    notSent,     // failed before the request was put: nothing was sent
    failed,      // failed once the request was (or may have been) put
    timedOut,    // the attempt's time ran out waiting for the reply
    interrupted, // a cancel or a termination ended the wait
};

constexpr size_t kAcMessageRoom = 1024;

struct AcSendOutcome {
    AcSendEnd end;
    bool sent;   // the request was put on its queue
    bool raised; // the bridge or the server raised: the caller aborts the transaction
    int sqlerrcode;
    char message[kAcMessageRoom];
    char *reply; // palloc'd in the caller's memory context
    uint32 replyLength;
};

// Called just before the request is put on its queue.
typedef void (*AcBeforePut)(void *argument);

// Sends the request on the channel (zero-terminated) and waits for its reply
// for timeoutMs at most (0: no limit). A text reply is checked against the
// database encoding. Must run in a transaction (the channel's lock is the
// lock manager's), which the caller aborts when out->raised. Raises only
// FATAL (the postmaster died).
void acSendRequest(const char *channel, const char *request, uint32 requestLength, int timeoutMs, bool textReply,
                   AcBeforePut beforePut, void *argument, AcSendOutcome *out);

#endif
