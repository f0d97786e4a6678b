// The round trip to the application server over a channel's request and
// response queues, as steps that never block: each one either makes
// progress, fails with a failure text in the reply buffer, or says how long
// the caller should sleep before the next try. The caller sleeps as it must
// (a backend in its latch, looking at interrupts and the postmaster between
// sleeps); nothing here waits in a queue's mutex or condition variable, so
// no process can hold the caller there.
#ifndef ZOROVUDI_MQ_CALL_H
#define ZOROVUDI_MQ_CALL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "mq_identity.h"
#include "mq_names.h"
#include "mq_segment.h"

enum class MqStatus {
    replied,   // the step is done
    waiting,   // nothing possible yet: sleep wait->sleepNs, then step again
    failed,    // failure text in reply
    abandoned, // failure text in reply: a dead process holds the queue's mutex
    changed,   // failure text in reply: the queue was re-created or reshaped
               // under the call; the next call opens the new one
    refused,   // failure text in reply: a queue that is not trusted
};

// The reply buffer passed to these functions must hold at least kMqReplyLimit
// bytes. A failure text is zero-terminated, at most kMqReplyLimit - 1 bytes
// long, *replyLength is its length, and the rest of the first kMqReplyLimit
// bytes are zero; nothing is written beyond them.

// Waits are looked at in slices this long: whether the queue was re-created,
// whether a dead process holds its mutex.
constexpr int64_t kMqSliceNs = 100 * 1000 * 1000;
// The longest sleep a step asks for.
constexpr int64_t kMqMaxSleepNs = 1000 * 1000;

// The longest channel name, and the room for a queue name built from one.
constexpr size_t kMqChannelMax = 4095;
constexpr size_t kMqQueueNameRoom = kMqChannelMax + 16;

// A channel's queues for one call (the names are built from the channel).
struct MqChannel {
    char requestName[kMqQueueNameRoom];
    char responseName[kMqQueueNameRoom];
    const MqSegment *request;
    const MqSegment *response;
    MqIdentity requestIdentity;
    MqIdentity responseIdentity;
    mode_t responseMode;
    // A peer blocked in the library that a step could not wake yet: the
    // server waiting for requests, or to send its reply. Every later step
    // tries again.
    bool requestWakeOwed;
    bool responseWakeOwed;
};

// The state of one wait, from its first try on.
struct MqWait {
    int64_t startNs;
    int64_t watchUntilNs;
    int64_t sliceEndNs;
    int64_t sleepNs; // set by a step that gives waiting
    bool started;
};

inline void mqStartWait(MqWait *wait)
{
    *wait = MqWait{};
}

struct MqChannelFile;

// The replies owed on the channel's response queue, while the call holds
// the channel's file (mq_channel_file.h). The steps change the count in the
// file together with the transfer that changes it, with nothing between
// that could end the call: one more just before the request is put, one
// less as soon as a reply is taken.
struct MqOwed {
    MqChannelFile *file;
    MqIdentity response;
    uint32_t count;
};

// Builds the queue names; false, with a failure text, when the channel name
// (zero-terminated) does not fit.
bool mqNameChannel(const char *channel, MqChannel *out, char *reply, uint32_t *replyLength) noexcept;

// Opens both queues (the request queue first). waiting while one is not set
// up yet by its creator (wait, if given, gets the sleep); failed for a
// response queue over the reply limit.
MqStatus mqOpenChannel(MqChannel *channel, char *reply, uint32_t *replyLength, MqWait *wait = nullptr) noexcept;

// Sends the request with priority 0 on the request queue; waiting while it
// is full or its mutex is held.
MqStatus mqSendStep(MqChannel *channel, const char *request, uint32_t requestLength, MqWait *wait, char *reply,
                    uint32_t *replyLength, MqOwed *owed = nullptr) noexcept;

// Takes one message from the response queue into reply: replied with reply
// holding *replyLength bytes, the bytes after them untouched; waiting while
// it is empty or its mutex is held.
MqStatus mqReceiveStep(MqChannel *channel, MqWait *wait, char *reply, uint32_t *replyLength,
                       MqOwed *owed = nullptr) noexcept;

// Takes and drops the message next in one queue (the response queue, or the
// request queue with ofRequests): replied with *taken 1, or 0 when it is
// empty; waiting while its mutex is held.
MqStatus mqDiscardStep(MqChannel *channel, bool ofRequests, MqWait *wait, uint32_t *taken, char *reply,
                       uint32_t *replyLength, MqOwed *owed = nullptr) noexcept;

// The whole round trip, sleeping between steps and never interrupted: send,
// then receive. true = reply holds *replyLength bytes of reply; false =
// failure text.
bool mqCall(const char *channel, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept;

#endif
