// The round trip to the application server over a channel's request and
// response queues, as steps that never block: each one either makes
// progress, fails with a failure text in the reply buffer, or says how long
// the caller should sleep before the next try. The caller sleeps as it must
// (a backend in its latch, looking at interrupts and the postmaster between
// sleeps); nothing here waits in a queue's mutex or condition variable, so
// no process can hold the caller there. The words (step, channel file, owed
// reply, trusted) are those of README.md beside this file, which also says
// where a call does what.
#ifndef ZOROVUDI_CALL_STEPS_H
#define ZOROVUDI_CALL_STEPS_H

#include "pure/no_server_headers.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "call/channel_file.h"
#include "call/identity.h"
#include "call/names.h"
#include "call/owed.h"
#include "call/server_block.h"
#include "queue/segment.h"

enum class MqStatus {
    done,       // the step is done
    replied,    // (a receive) the reply is in reply
    waiting,    // nothing possible yet: sleep wait->sleepNs, then step again
    failed,     // failure text in reply
    abandoned,  // failure text in reply: a dead process holds the queue's mutex
    changed,    // failure text in reply: a queue (or the channel's file) was
                // made anew, removed, reshaped or truncated under the call; the
                // next call opens what is there then
    refused,    // failure text in reply: an object that is not trusted
    unknown,    // failure text in reply: the replies owed on the channel are
                // not known (call/owed.h)
    serverGone, // failure text in reply: the application server registered
                // for the channel's queues (call/server_block.h) no longer
                // exists
};

// The reply buffer passed to these functions must hold at least kMqReplyLimit
// bytes. A failure text is zero-terminated, at most kMqReplyLimit - 1 bytes
// long, *replyLength is its length, and the rest of the first kMqReplyLimit
// bytes are zero; nothing is written beyond them.

// Waits are looked at in slices this long: whether the queue was re-created,
// truncated or is no longer trusted, whether a dead process holds its mutex.
constexpr int64_t kMqSliceNs = 100 * 1000 * 1000;
// A creator sets up a queue within microseconds: one that is not set up
// after this long never will be (its creator died, or it was truncated).
constexpr int64_t kMqSetUpNs = 1000 * 1000 * 1000;
// The longest sleep a step asks for. It is also how late an interrupt may be
// seen during a sleep on a cooperating server's word (call/server_block.h),
// which a signal does not cut short.
constexpr int64_t kMqMaxSleepNs = 1000 * 1000;
// How often a call looks again at a channel file's lock that another
// cluster's call holds. Only one call of each cluster waits there (the
// cluster's own lock queues the others), and the holder's cluster hands the
// lock on within tens of microseconds: a longer pause would leave the other
// cluster's call waiting behind a whole queue of them.
constexpr int64_t kMqChannelPollNs = 50 * 1000;

// The longest channel name, and the room for a queue name built from one.
constexpr size_t kMqChannelMax = 4095;
constexpr size_t kMqQueueNameRoom = kMqChannelMax + 16;

struct MqKeptChannel;

// A channel for one call: its entry among the kept channels (call/kept.h),
// which the call holds from its start to its end, the queues as the call
// opened them, and the channel's file once the call holds its lock.
struct MqChannel {
    MqKeptChannel *kept;
    MqChannelFile *file; // locked while not nullptr
    const char *requestName;
    const char *responseName;
    const MqSegment *request;
    const MqSegment *response;
    MqChannelPair pair;
    mode_t responseMode; // the response queue's, which the channel's file is made with
    gid_t responseGroup;
    // A peer blocked in the library that a step could not wake yet: the
    // server waiting for requests, or to send its reply. Every later step
    // tries again.
    bool requestWakeDeferred;
    bool responseWakeDeferred;
};

// The state of one wait, from its first try on.
struct MqWait {
    int64_t startNs;
    int64_t watchUntilNs;
    int64_t sliceEndNs;
    // Set by a step that gives waiting: how long to sleep (0: not at all,
    // only serve interrupts), and, when a cooperating server will bump its
    // word after its next reply, that word's block and the value it had
    // before the step looked at the queue (sleep with mqSleepOnReplies).
    int64_t sleepNs;
    MqServerBlock *wakeBlock;
    uint32_t wakeSeen;
    bool started;
};

inline void mqStartWait(MqWait *wait)
{
    *wait = MqWait{};
}

// The replies owed on the channel's queues, while the call holds the lock on
// the channel's file (call/channel_file.h). The steps change the count in the
// file together with the transfer that changes it, with nothing between
// that could end the call: one more just before the request is put, one
// less as soon as a reply is taken.
struct MqOwed {
    MqOwedRecord *record; // in the channel's file
    MqChannelPair pair;
    uint32_t count;
};

// Finds the channel's kept entry and names its queues; false, with a failure
// text, when the channel name (zero-terminated) does not fit.
bool mqNameChannel(const char *channel, MqChannel *out, char *reply, uint32_t *replyLength) noexcept;

// Opens both queues (the request queue first), or makes sure the kept ones
// are still what their names denote, unchanged and trusted. waiting while one
// is not set up yet by its creator, for kMqSetUpNs at most (wait, if given,
// gets the sleep and keeps the time); changed for a kept queue found
// truncated or resized; failed for a response queue over the reply limit.
MqStatus mqOpenChannel(MqChannel *channel, char *reply, uint32_t *replyLength, MqWait *wait = nullptr) noexcept;

// Takes the lock on the channel's file (making the file, with the response
// queue's mode, when there is none yet): done with channel->file set;
// waiting while a process of another cluster holds it; refused when the file
// is not trusted.
MqStatus mqLockChannelStep(MqChannel *channel, MqWait *wait, char *reply, uint32_t *replyLength) noexcept;

// Lets go of the file's lock if the call holds it, and of the channel's
// queues if one shrank under the call (an interrupt may have ended it
// before a step could see that); the next call opens them afresh.
void mqReleaseChannel(MqChannel *channel) noexcept;

// With the channel's file locked: the replies owed on the channel's queues
// into *owed (call/owed.h), recorded for them; unknown, with a failure text,
// when they cannot be known.
MqStatus mqOwedOnChannel(MqChannel *channel, MqOwed *owed, char *reply, uint32_t *replyLength) noexcept;

// With the channel's file locked: the count started anew at 0 for the
// channel's queues as they are, whatever was known of them (a reset, once
// both are empty); changed when the file shrank under the call.
MqStatus mqResetOwed(MqChannel *channel, char *reply, uint32_t *replyLength) noexcept;

// Sends the request with priority 0 on the request queue; waiting while it
// is full or its mutex is held. With owed, the reply is counted, and the
// response queue is marked first as one a reply may be on its way to
// (queue/transfer.h), so that it can never be taken for a queue no reply can
// come to, even with the count lost before the reply came (call/owed.h);
// waiting while its mutex is held too.
MqStatus mqSendStep(MqChannel *channel, const char *request, uint32_t requestLength, MqWait *wait, char *reply,
                    uint32_t *replyLength, MqOwed *owed = nullptr) noexcept;

// Takes one message from the response queue into reply: replied with reply
// holding *replyLength bytes, the bytes after them untouched; waiting while
// it is empty or its mutex is held.
MqStatus mqReceiveStep(MqChannel *channel, MqWait *wait, char *reply, uint32_t *replyLength,
                       MqOwed *owed = nullptr) noexcept;

enum class MqQueueRole { request, response };

// What a discard does with a queue that shows no message.
enum class MqEmpty {
    leftAlone, // taken as empty without its mutex (a dead holder still fails it)
    tried,     // its mutex taken once all the same: a holder midway through a
               // put is waited for
};

// Takes and drops the message next in one queue: done with *taken 1, or 0
// when it is empty; waiting while its mutex is held.
MqStatus mqDiscardStep(MqChannel *channel, MqQueueRole queue, MqWait *wait, uint32_t *taken, char *reply,
                       uint32_t *replyLength, MqOwed *owed = nullptr, MqEmpty empty = MqEmpty::leftAlone) noexcept;

#endif
