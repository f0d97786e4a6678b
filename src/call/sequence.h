// A whole call on a channel, or a reset of it, as one step machine over the
// steps of call/steps.h: its stages in order, and one function that takes it
// as far as it can go without waiting. Whoever runs it (a backend's frame,
// a background worker, the tests and the benchmark) only sleeps as a step
// asks and serves its interrupts between steps, and lets go with mqEndCall
// however the call ends. It holds every rule of the round trip: the
// channel's file locked before the queues are judged, what is owed learnt
// under that lock, the owed replies taken before and after the send.
#ifndef ZOROVUDI_CALL_SEQUENCE_H
#define ZOROVUDI_CALL_SEQUENCE_H

#include "pure/no_server_headers.h"

#include <cstdint>

#include "call/steps.h"

enum class MqCallKind {
    call,  // send the request, give its reply
    reset, // empty both queues and start the count anew (kavrin_channel_reset)
};

enum class MqStage {
    opening,           // the queues, once, before the channel's file is open: they
                       // must exist, and the file is made with the response queue's mode
    locking,           // the channel's file, while another cluster's call holds it
    judging,           // under that lock: the queues as their names denote them now,
                       // and what is owed on them
    discarding,        // what already waits in the response queue, a message a step
    sending,           // the request, while the request queue is full
    takingOwed,        // after the send: the replies owed to earlier calls
    takingReply,       // the call's own reply
    emptyingRequests,  // (reset) the request queue, a message a step
    emptyingResponses, // (reset) the response queue, a message a step
    finished,
};

struct MqCall {
    MqCallKind kind;
    MqStage stage;
    MqChannel channel;
    MqOwed owed;
    MqWait wait; // of the stage the call is in
    const char *request;
    uint32_t requestLength;
    char *reply; // kMqReplyLimit bytes at least: the reply, or a failure text
    uint32_t replyLength;
    // Messages a call took for replies owed to earlier calls, before its send
    // and after it. A reply the server never sends (a request it lost) makes
    // a call take its own reply for an earlier one's.
    uint32_t takenAsOwed;
    uint64_t discarded; // a reset's messages
    // Called once, just before the first try to put the request, by whoever
    // must know that it may have been sent from then on (a worker records
    // it); it must not throw. Set after mqBeginCall.
    void (*beforeSend)(void *context);
    void *beforeSendContext;
    bool beforeSendCalled;
};

// Starts a call (request: requestLength bytes; none for a reset) on the
// channel (zero-terminated); false, with a failure text, when the name does
// not fit.
bool mqBeginCall(MqCall *call, MqCallKind kind, const char *channel, const char *request, uint32_t requestLength,
                 char *reply, uint32_t *replyLength) noexcept;

// Takes the call on until it has to wait: replied (a call, the reply in
// call->reply), done (a reset), a failure (its text in call->reply), or
// waiting, to be stepped again after the sleep call->wait asks for (none
// when sleepNs is 0: only interrupts served; on the word of call->wait's
// wakeBlock when set, call/server_block.h).
MqStatus mqCallStep(MqCall *call) noexcept;

// Lets go of the channel's file, whatever the stage; safe to call again.
void mqEndCall(MqCall *call) noexcept;

// Whether both of the call's queues are open and show no message now.
bool mqCallQueuesEmpty(const MqCall &call) noexcept;

#endif
