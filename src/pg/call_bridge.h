// The call bridge inside a backend, shared by kavrin_call and
// kavrin_channel_reset: its settings, the channel's lock in the cluster, the
// sleeps between the round trip's steps (call/sequence.h) and the errors a
// call ends with. Nothing here needs a client backend: any process with a
// latch that serves interrupts can run a call through it.
//
// A call holds two locks on its channel: one in the server's lock manager,
// which queues the calls of this cluster in order and shows in pg_locks, and
// then the lock on the channel's file beside the queues, which serializes
// them with every other cluster on the host. Every wait (for a lock, a
// queue's mutex, room or a reply) sleeps in short pieces, in the backend's
// latch or on a cooperating server's word, serving interrupts and watching
// the postmaster between them.
#ifndef ZOROVUDI_PG_CALL_BRIDGE_H
#define ZOROVUDI_PG_CALL_BRIDGE_H

#include "call/sequence.h"

#include "frame.h"

extern "C" {
#include "storage/lock.h"
}

// What a call waited for when its time ran out, for the failure text.
enum class Waited { channel, send, owedReplies, reply, discard };

enum class CallEnd { done, failed, abandoned, changed, refused, fileRefused, unknownOwed, serverGone, timedOut };

// One call's state, in the frame of the SQL function. Holds nothing with a
// destructor: server calls made while it lives may leave by longjmp.
struct CallSession {
    const char *channelName; // zero-terminated
    uint64 channelHash;
    int64 startNs;
    int64 deadlineNs; // 0: none
    int timeoutMs;
    char *reply; // kCallReplyBufferSize bytes: the reply, or the failure text
    uint32 replyLength;
    Waited waited;
    LOCKTAG lock;
    bool clusterLocked;
    MqCall call; // the round trip (call/sequence.h)
    // At a timeout after the send: both queues showed no message.
    bool queuesEmpty;
    // For a caller that must know the request may have been sent (a worker
    // sending calls after commit): called just before the first try to put
    // it, and never by a server call (call/sequence.h). None by default.
    void (*beforeSend)(void *context);
    void *beforeSendContext;
};

constexpr size_t kCallReplyBufferSize = 1048576;

// Called from _PG_init: the settings.
void callBridgeInit(void);

// Starts a session on the channel (length bytes, checked to fit), with a
// fresh reply buffer and the deadline of zorovudi.call_timeout.
void callSessionBegin(CallSession *session, const char *channel, size_t length);

// Runs a call or a reset (call/sequence.h) with the channel's lock in this
// cluster held, stepping it and sleeping as it asks in the backend's own
// way, until it ends; lets go of everything however it ends (an interrupt or
// an ERROR passes on). The end to report.
CallEnd callSessionRun(CallSession *session, MqCallKind kind, const char *request, uint32 requestLength);

// Raises the error for an end other than done, naming what the call was
// doing (`what`: "kavrin_call" or "kavrin_channel_reset").
void callSessionReport(CallSession *session, CallEnd end, const char *what);

// Whether a call that ended so may have put its request: once its send step
// was tried, unless its time ran out before the put.
bool callSessionMaySent(const CallSession &session, CallEnd end);

#endif
