#include "queue/transfer.h"

#include <pthread.h>

#include <cstring>

#include "queue/lock.h"
#include "queue/signals.h"
#include "queue/wake.h"

namespace {

using Count = decltype(MqHeader::m_cur_num_msg);

// Written into a free slot's first byte, which the library never reads: the
// queue has been used (mqNeverTaken).
constexpr char kUsedMark = 1;

Count loadCount(const Count &word)
{
    // Relaxed order is enough for a whole, untorn read; ordering between the words comes from the
    // mutex where it is held.
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

pthread_cond_t *nativeCondition(boost::interprocess::interprocess_condition &condition)
{
    static_assert(sizeof(boost::interprocess::interprocess_condition) == sizeof(pthread_cond_t),
                  "the queue's condition variables are expected to be bare pthread condition variables");
    return reinterpret_cast<pthread_cond_t *>(&condition);
}

// The slot an index entry points at, or nullptr when it points elsewhere.
MqMessage *slotAt(const MqSegment &segment, size_t position)
{
    // The entry is read into a local once, so the pointer that is checked is the one later
    // dereferenced.
    MqMessage *slot = segment.index[position].get();
    return mqIsSlot(segment, slot) ? slot : nullptr;
}

// Runs step under the mutex, with signals held, and wakes the peer that the
// step found blocked: the condition it waits on is `peer`.
template <typename Step>
MqTransfer underMutex(const MqSegment &segment, pthread_cond_t *peer, bool *wakeDeferred, Step step)
{
    // Declared first and so destroyed last: signals stay held through the unlock and the wake as
    // well.
    MqSignalsHeld held;
    if (!mqSameShape(segment))
        return MqTransfer::reshaped;
    // Every outcome but acquired returns here without unlocking, as this thread does not hold the
    // mutex.
    switch (mqTryLockQueue(segment.mutex)) {
    case MqLock::acquired:
        break;
    case MqLock::busy:
        return MqTransfer::busy;
    case MqLock::ownerDied:
        return MqTransfer::ownerDied;
    case MqLock::failed:
        return MqTransfer::failed;
    }
    bool wake = false;
    const MqTransfer outcome = step(&wake);
    mqUnlockQueue(segment.mutex);
    // The flag is written only when the step asked for a wake, so callers must clear it
    // beforehand.
    if (wake)
        *wakeDeferred = mqWakeOne(peer) == MqWake::deferred;
    return outcome;
}

} // namespace

// With priority 0 the library's queue_free_msg always inserts in front of
// the circular index: the new message is the last to be received.
MqTransfer mqPutLocked(const MqSegment &segment, const char *data, size_t length, bool *wakeReceiver) noexcept
{
    MqHeader &header = *segment.header;
    const Count count = loadCount(header.m_cur_num_msg);
    const Count first = loadCount(header.m_cur_first_msg);
    // count may equal slots, which is a full queue, but first is an index and must stay below it.
    if (count > segment.slots || first >= segment.slots || length > segment.maxMessageSize)
        return MqTransfer::corrupt;
    if (count == segment.slots)
        return MqTransfer::notReady;
    // Steps back one place around the circle: with 8 slots, first 3 gives 2 and first 0 gives 7.
    const Count position = (first == 0 ? segment.slots : first) - 1;
    MqMessage *slot = slotAt(segment, position);
    if (slot == nullptr)
        return MqTransfer::corrupt;
    *wakeReceiver = loadCount(header.m_blocked_receivers) != 0;
    slot->priority = 0;
    slot->len = length;
    std::memcpy(slot->data(), data, length);
    // The slot is filled before these two words make it part of the queue.
    header.m_cur_first_msg = position;
    header.m_cur_num_msg = count + 1;
    return MqTransfer::done;
}

// The library's top_msg: the last stored entry of the circular index.
MqTransfer mqTakeLocked(const MqSegment &segment, char *buffer, size_t capacity, size_t *length, unsigned int *priority,
                        bool *wakeSender) noexcept
{
    MqHeader &header = *segment.header;
    const Count count = loadCount(header.m_cur_num_msg);
    const Count first = loadCount(header.m_cur_first_msg);
    if (count > segment.slots || first >= segment.slots)
        return MqTransfer::corrupt;
    if (count == 0)
        return MqTransfer::notReady;
    const Count position = (first + count - 1) % segment.slots;
    MqMessage *slot = slotAt(segment, position);
    if (slot == nullptr)
        return MqTransfer::corrupt;
    const size_t stored = slot->len;
    if (stored > segment.maxMessageSize || (buffer != nullptr && stored > capacity))
        return MqTransfer::corrupt;
    *wakeSender = loadCount(header.m_blocked_senders) != 0;
    *length = stored;
    *priority = slot->priority;
    if (buffer != nullptr)
        std::memcpy(buffer, slot->data(), stored);
    slot->len = 0;
    slot->priority = 0;
    // The slot's bytes are the library's no more; one of them marks that a
    // message was taken from it, even an empty one (mqNeverTaken).
    if (segment.maxMessageSize > 0)
        *static_cast<char *>(slot->data()) = kUsedMark;
    header.m_cur_num_msg = count - 1;
    return MqTransfer::done;
}

MqTransfer mqPut(const MqSegment &segment, const char *data, size_t length, bool *wakeDeferred) noexcept
{
    *wakeDeferred = false;
    return underMutex(segment, nativeCondition(segment.header->m_cond_recv), wakeDeferred,
                      [&](bool *wake) { return mqPutLocked(segment, data, length, wake); });
}

MqTransfer mqTake(const MqSegment &segment, char *buffer, size_t capacity, size_t *length, unsigned int *priority,
                  bool *wakeDeferred) noexcept
{
    *wakeDeferred = false;
    return underMutex(segment, nativeCondition(segment.header->m_cond_send), wakeDeferred,
                      [&](bool *wake) { return mqTakeLocked(segment, buffer, capacity, length, priority, wake); });
}

MqTransfer mqMarkReplyComing(const MqSegment &segment) noexcept
{
    bool wakeDeferred = false;
    return underMutex(segment, nullptr, &wakeDeferred, [&](bool *) {
        MqHeader &header = *segment.header;
        const Count count = loadCount(header.m_cur_num_msg);
        const Count first = loadCount(header.m_cur_first_msg);
        if (count > segment.slots || first >= segment.slots)
            return MqTransfer::corrupt;
        // A full queue has no free slot, and shows its messages.
        if (count == segment.slots)
            return MqTransfer::done;
        MqMessage *slot = slotAt(segment, (first == 0 ? segment.slots : first) - 1);
        if (slot == nullptr)
            return MqTransfer::corrupt;
        if (segment.maxMessageSize > 0)
            *static_cast<char *>(slot->data()) = kUsedMark;
        return MqTransfer::done;
    });
}

bool mqWakeDeferred(const MqSegment &segment, MqWaiters waiters) noexcept
{
    MqHeader &header = *segment.header;
    const bool receivers = waiters == MqWaiters::receivers;
    // A peer that has left the wait meanwhile needs nothing any more.
    if (loadCount(receivers ? header.m_blocked_receivers : header.m_blocked_senders) == 0)
        return true;
    // Runs without the queue's mutex; signals are held just for the wake, so that no handler ends
    // the process inside it.
    MqSignalsHeld held;
    return mqWakeOne(nativeCondition(receivers ? header.m_cond_recv : header.m_cond_send)) == MqWake::woken;
}
