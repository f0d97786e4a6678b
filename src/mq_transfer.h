// One send or receive on a mapped queue, as the library's own send and
// receive do it under the queue's mutex, with two differences: the mutex is
// taken only with timed waits (mq_lock.h), and nothing ever waits on the
// queue's condition variables, so no wait can end up blocked in the mutex.
// Waiting for room or for a message is left to the caller, which watches the
// message count. Towards the other side the library's protocol holds: a
// sender wakes a receiver blocked in the library when there is one, and a
// receiver likewise wakes a blocked sender.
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
