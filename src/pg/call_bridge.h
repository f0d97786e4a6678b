// The call bridge inside a backend, shared by kavrin_call and
// kavrin_channel_reset: its settings, the channel's locks, the waits between
// the queue steps (call/steps.h) and the errors a call ends with.
//
// A call holds two locks on its channel: one in the server's lock manager,
// which queues the calls of this cluster in order and shows in pg_locks, and
// then the lock on the channel's file beside the queues, which serializes
// them with every other cluster on the host. Every wait (for a lock, a
// queue's mutex, room or a reply) sleeps in short pieces in the backend's
// latch, serving interrupts and watching the postmaster between them.
#ifndef ZOROVUDI_PG_CALL_BRIDGE_H
#define ZOROVUDI_PG_CALL_BRIDGE_H

#include "call/steps.h"

#include "frame.h"

extern "C" {
#include "storage/lock.h"
}

// What a call waited for when its time ran out, for the failure text.
enum class Waited { channel, send, owedReplies, reply, discard };

enum class CallEnd { done, failed, abandoned, changed, refused, fileRefused, unknownOwed, timedOut };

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
    MqChannel channel; // its file locked while channel.file is not nullptr
};

constexpr size_t kCallReplyBufferSize = 1048576;

// Called from _PG_init: the settings.
void callBridgeInit(void);

// Starts a session on the channel (length bytes, checked to fit), with a
// fresh reply buffer and the deadline of zorovudi.call_timeout.
void callSessionBegin(CallSession *session, const char *channel, size_t length);

// Takes both locks and opens the channel's queues, each judged as it is now.
// done, or the end to report (nothing held then).
CallEnd callSessionLock(CallSession *session);

// Lets go of both locks; safe to call again.
void callSessionUnlock(CallSession *session);

// Raises the error for an end other than done, naming what the call was
// doing (`what`: "kavrin_call" or "kavrin_channel_reset").
void callSessionReport(CallSession *session, CallEnd end, const char *what);

// Sleeps as a step asked (bounded by the deadline), then serves interrupts;
// a backend whose postmaster died exits. false when the deadline has passed.
bool callSessionSleep(CallSession *session, int64 sleepNs);

// Serves interrupts between steps that did not wait (messages taken one
// after another); false when the deadline has passed.
bool callSessionGoOn(CallSession *session);

CallEnd callEndOf(MqStatus status);

// Runs a queue step until it is no longer waiting, or the call's time is up.
template <typename Step>
CallEnd callUntilDone(CallSession *session, Waited waited, Step step)
{
    session->waited = waited;
    MqWait wait;
    mqStartWait(&wait);
    for (;;) {
        const MqStatus status = step(&wait);
        if (status != MqStatus::waiting)
            return callEndOf(status);
        if (!callSessionSleep(session, wait.sleepNs))
            return CallEnd::timedOut;
    }
}

#endif
