// The round trip to the application server over a channel's request and
// response queues. Pure C++: every exception of the queue library is caught
// here and becomes a failure text in the reply buffer.
#ifndef ZOROVUDI_MQ_CALL_H
#define ZOROVUDI_MQ_CALL_H

#include <csignal>
#include <cstdint>

#include "mq_identity.h"
#include "mq_names.h"

enum class MqStatus {
    replied,
    failed,      // failure text in reply
    interrupted, // nothing done; call again to resume
    timedOut,    // the deadline passed first; nothing done, nothing written
    abandoned,   // failure text in reply: a dead process holds the queue's mutex
};

// The reply buffer passed to these functions must hold at least kMqReplyLimit
// bytes. A failure text is zero-terminated, at most kMqReplyLimit - 1 bytes
// long, *replyLength is its length, and the rest of the first kMqReplyLimit
// bytes are zero; nothing is written beyond them.
//
// interruptPending (nullptr: never interrupted) is looked at after each wait
// slice that ended without progress. When it is set, interrupted is returned
// with reply and *replyLength untouched, so that the caller can handle the
// interrupt and call again to resume. A call always waits one whole slice
// before it can return interrupted.
//
// deadlineNs (mqNowNs's clock; 0: none) ends a wait without progress with
// timedOut; a message or room that is there at once is still taken.
//
// No wait blocks in a queue's mutex: it is taken in timed pieces, and a
// holder that no longer exists gives abandoned within a slice.

// Opens both queues of the channel (the request queue first) and gives their
// identities, for the `known` arguments below. replied = both open.
MqStatus mqOpenChannel(const char *channel, MqIdentity *request, MqIdentity *response, char *reply,
                       uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending) noexcept;

// Sends the request with priority 0 on the request queue, waiting while it is
// full. With `known`, a kept handle on that object is used without looking
// the name up again. replied = sent; failed = failure text in reply;
// interrupted and timedOut = nothing sent.
MqStatus mqSend(const char *channel, const char *request, uint32_t requestLength, char *reply,
                uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending,
                int64_t deadlineNs = 0, const MqIdentity *known = nullptr) noexcept;

// Takes one message from the response queue into reply. replied = reply
// holds *replyLength bytes, the bytes after them untouched (a 0-byte reply
// leaves reply unchanged); failed = failure text; interrupted and timedOut =
// nothing taken.
MqStatus mqReceive(const char *channel, char *reply, uint32_t *replyLength,
                   const volatile std::sig_atomic_t *interruptPending, int64_t deadlineNs = 0,
                   const MqIdentity *known = nullptr) noexcept;

// The whole round trip, uninterruptible: send, then receive. true = reply
// holds *replyLength bytes of reply; false = failure text.
bool mqCall(const char *channel, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept;

#endif
