// One send or receive on a mapped queue, as the library's own send and
// receive do it under the queue's mutex, with two differences: the mutex is
// taken only with timed waits (mq_lock.h), and a wait on the queue's
// condition variable re-locks a mutex private to this process, never the
// queue's, so no wait can end up blocked in a mutex that a dead process holds.
// Towards the other side the library's protocol holds: a waiter counts itself
// among the blocked receivers (senders), so that the other side's send
// (receive) wakes it, and a sender wakes a receiver blocked in the library
// when there is one, and a receiver likewise a blocked sender.
#ifndef ZOROVUDI_MQ_TRANSFER_H
#define ZOROVUDI_MQ_TRANSFER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "mq_segment.h"

enum class MqTransfer {
    done,
    notReady,  // the queue was full (put) or empty (take)
    tooLarge,  // put: longer than the queue's maximum message size
    tooSmall,  // take: the buffer is smaller than the queue's maximum
    busy,      // a live holder kept the mutex until the time given
    abandoned, // the mutex's holder no longer exists; *holder names it
    corrupt,   // the header's counts or slots make no sense
    failed,    // the mutex is not usable
};

// Queues the message with the priority, after the stored messages of the
// same or a higher priority, if there is room now.
MqTransfer mqPut(const MqSegment &segment, const char *data, size_t length, unsigned int priority,
                 int64_t untilNs, pid_t *holder) noexcept;

// Takes the message of the highest priority that came first, if there is
// one, into buffer (capacity bytes, at least the queue's maximum).
MqTransfer mqTake(const MqSegment &segment, char *buffer, size_t capacity, size_t *length,
                  unsigned int *priority, int64_t untilNs, pid_t *holder) noexcept;

// The same, but when the queue is empty (full) it waits, counted as a blocked
// receiver (sender), until the other side wakes it or untilNs passes, and
// then tries once more: done or notReady as that try went. The wait starts
// just after the queue's mutex is let go, so a wake-up in between is missed
// and the wait lasts until untilNs: keep it short. A count that cannot be
// taken back (the mutex held past untilNs + kMqRelockNs) is left one too
// high, which costs the other side a needless wake-up.
MqTransfer mqTakeOrWait(const MqSegment &segment, char *buffer, size_t capacity, size_t *length,
                        unsigned int *priority, int64_t untilNs, pid_t *holder) noexcept;
MqTransfer mqPutOrWait(const MqSegment &segment, const char *data, size_t length, unsigned int priority,
                       int64_t untilNs, pid_t *holder) noexcept;

constexpr int64_t kMqRelockNs = 1000000;

// The steps under the mutex, for a caller that holds it: done, notReady or
// corrupt. The header is what another process wrote: whatever it holds, they
// touch nothing outside the segment. *wake tells whether a peer blocked in
// the library must be woken once the mutex is let go. mqPutLocked needs
// length <= the queue's maximum, mqTakeLocked a buffer of that maximum.
MqTransfer mqPutLocked(const MqSegment &segment, const char *data, size_t length, unsigned int priority,
                       bool *wake) noexcept;
MqTransfer mqTakeLocked(const MqSegment &segment, char *buffer, size_t *length, unsigned int *priority,
                        bool *wake) noexcept;

#endif
