// The round trip as version 1.0 made it, kept unchanged as the benchmark's
// baseline: the library's timed_send and timed_receive in 100 ms slices on
// queue handles kept open between calls. Not part of the extension; in a
// namespace of its own, so that it links beside the module's queue code.
#ifndef ZOROVUDI_BENCH_MQ_CALL_1_0_H
#define ZOROVUDI_BENCH_MQ_CALL_1_0_H

#include <csignal>
#include <cstdint>

#include "call/names.h"

namespace v1_0 {

enum class MqStatus { replied, failed, interrupted };

// The reply buffer passed to these functions must hold at least kMqReplyLimit
// bytes. A failure text is zero-terminated, at most kMqReplyLimit - 1 bytes
// long, *replyLength is its length, and the rest of the first kMqReplyLimit
// bytes are zero; nothing is written beyond them.
//
// interruptPending (nullptr: never interrupted) is looked at after each wait
// slice that ended without progress. When it is set the queue is closed and
// interrupted is returned, with reply and *replyLength untouched, so that the
// caller can handle the interrupt and call again to resume. A call always
// waits one whole slice before it can return interrupted.

// Opens the request queue, sends the request with priority 0 (waiting while
// the queue is full) and closes it. replied = sent; failed = failure text in
// reply; interrupted = nothing sent.
MqStatus mqSend(const char *channel, const char *request, uint32_t requestLength, char *reply, uint32_t *replyLength,
                const volatile std::sig_atomic_t *interruptPending) noexcept;

// Opens the response queue and takes one message into reply. replied = reply
// holds *replyLength bytes, the bytes after them untouched (a 0-byte reply
// leaves reply unchanged); failed = failure text; interrupted = nothing taken.
MqStatus mqReceive(const char *channel, char *reply, uint32_t *replyLength,
                   const volatile std::sig_atomic_t *interruptPending) noexcept;

// The whole round trip, uninterruptible: send, then receive. true = reply
// holds *replyLength bytes of reply; false = failure text.
bool mqCall(const char *channel, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept;

} // namespace v1_0

#endif
