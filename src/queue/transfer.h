// One send or receive on a mapped queue, as the library's own send and
// receive do it under the queue's mutex, with two differences: the mutex is
// only ever tried (queue/lock.h), and nothing here waits; a caller that finds
// the queue full, empty or locked sleeps in its own way and tries again.
// Towards the other side the library's protocol holds as far as a peer
// blocked in the library needs it: a send wakes a receiver counted as
// blocked, a receive wakes a blocked sender (queue/wake.h), once the mutex is
// let go.
//
// Every count, index and length is read from memory that another process
// writes, and is checked against the geometry fixed when the queue was
// opened before it is used: whatever the header holds, these steps touch
// nothing outside the segment and copy nothing beyond the caller's buffer.
#ifndef ZOROVUDI_QUEUE_TRANSFER_H
#define ZOROVUDI_QUEUE_TRANSFER_H

#include "pure/no_server_headers.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "queue/segment.h"

enum class MqTransfer {
    done,
    notReady,  // the queue was full (put) or empty (take)
    busy,      // another thread holds the mutex
    ownerDied, // the mutex was robust and its holder died
    corrupt,   // the header's counts or slots make no sense
    reshaped,  // the header's limits or mutex kind changed since the queue was opened
    failed,    // the mutex is not usable
};

// Queues the message with priority 0, behind every message stored, if there
// is room now. length must be at most the queue's maximum message size.
// *wakeDeferred is set when a receiver blocked in the library could not be
// woken yet (mqWakeDeferred tries again).
MqTransfer mqPut(const MqSegment &segment, const char *data, size_t length, bool *wakeDeferred) noexcept;

// Takes the message of the highest priority that came first, if there is
// one, into buffer (capacity bytes; a message longer than that is corrupt),
// or drops it when buffer is nullptr.
MqTransfer mqTake(const MqSegment &segment, char *buffer, size_t capacity, size_t *length, unsigned int *priority,
                  bool *wakeDeferred) noexcept;

// Marks, under the response queue's mutex, the slot that its next message
// will take: from then on, whatever the queue carries, it no longer looks as
// if no reply could be on its way to it (mqNeverTaken), even while the reply
// to a request sent now has not come yet. done, or what kept it from the
// mutex.
MqTransfer mqMarkReplyComing(const MqSegment &segment) noexcept;

// Who waits in the library for a queue: receivers for a message (woken after
// a put), senders for room (after a take).
enum class MqWaiters { receivers, senders };

// Tries again to wake the waiters that an earlier step could not wake; true
// once none is left to wake.
bool mqWakeDeferred(const MqSegment &segment, MqWaiters waiters) noexcept;

// The steps under the mutex, for a caller that holds it: done, notReady or
// corrupt; *wake tells whether a peer blocked in the library must be woken
// once the mutex is let go.
MqTransfer mqPutLocked(const MqSegment &segment, const char *data, size_t length, bool *wake) noexcept;
MqTransfer mqTakeLocked(const MqSegment &segment, char *buffer, size_t capacity, size_t *length, unsigned int *priority,
                        bool *wake) noexcept;

#endif
