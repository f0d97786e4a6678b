#include "mq_transfer.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "mq_lock.h"

namespace {

// While the mutex is held no signal handler runs: a handler that ends the
// process on the spot (PostgreSQL's SIGQUIT for an immediate shutdown or a
// crash restart) would leave the queue locked for the application server.
// Faults of the code itself stay unblocked, so that they still end it.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
            sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t saved_;
};

MqTransfer lockOutcome(MqLock lock)
{
    switch (lock) {
    case MqLock::acquired:
        return MqTransfer::done;
    case MqLock::busy:
        return MqTransfer::busy;
    case MqLock::abandoned:
        return MqTransfer::abandoned;
    case MqLock::failed:
        break;
    }
    return MqTransfer::failed;
}

// The counts as the library's index arithmetic needs them.
bool countsSane(const MqHeader &header)
{
    return header.m_cur_num_msg <= header.m_max_num_msg && header.m_cur_first_msg < header.m_max_num_msg;
}

} // namespace

// Under the mutex. queue_free_msg reads the priorities of the lowest and the
// highest stored message before it picks a place: both must be slots.
MqTransfer mqPutLocked(const MqSegment &segment, const char *data, size_t length, unsigned int priority,
                       bool *wakeReceiver) noexcept
{
    MqHeader &header = *segment.header;
    if (!countsSane(header))
        return MqTransfer::corrupt;
    if (header.is_full())
        return MqTransfer::notReady;
    if (!header.is_empty() && (!mqIsSlot(segment, &header.bottom_msg()) || !mqIsSlot(segment, &header.top_msg())))
        return MqTransfer::corrupt;
    *wakeReceiver = header.m_blocked_receivers != 0;
    MqMessage &slot = header.queue_free_msg(priority);
    if (!mqIsSlot(segment, &slot))
        return MqTransfer::corrupt;
    slot.priority = priority;
    slot.len = length;
    std::memcpy(slot.data(), data, length);
    return MqTransfer::done;
}

MqTransfer mqTakeLocked(const MqSegment &segment, char *buffer, size_t *length, unsigned int *priority,
                        bool *wakeSender) noexcept
{
    MqHeader &header = *segment.header;
    if (!countsSane(header))
        return MqTransfer::corrupt;
    if (header.is_empty())
        return MqTransfer::notReady;
    MqMessage &top = header.top_msg();
    if (!mqIsSlot(segment, &top) || top.len > header.m_max_msg_size)
        return MqTransfer::corrupt;
    *wakeSender = header.m_blocked_senders != 0;
    *length = top.len;
    *priority = top.priority;
    top.len = 0;
    top.priority = 0;
    std::memcpy(buffer, top.data(), *length);
    header.free_top_msg();
    return MqTransfer::done;
}


MqTransfer mqPut(const MqSegment &segment, const char *data, size_t length, unsigned int priority,
                 int64_t untilNs, pid_t *holder) noexcept
{
    if (length > segment.header->m_max_msg_size)
        return MqTransfer::tooLarge;
    SignalsHeld held;
    MqTransfer outcome = lockOutcome(mqLockQueue(segment.mutex, untilNs, holder));
    if (outcome != MqTransfer::done)
        return outcome;
    bool wakeReceiver = false;
    outcome = mqPutLocked(segment, data, length, priority, &wakeReceiver);
    mqUnlockQueue(segment.mutex);
    // Outside the mutex, as the library does.
    if (wakeReceiver)
        segment.header->m_cond_recv.notify_one();
    return outcome;
}

MqTransfer mqTake(const MqSegment &segment, char *buffer, size_t capacity, size_t *length,
                  unsigned int *priority, int64_t untilNs, pid_t *holder) noexcept
{
    if (capacity < segment.header->m_max_msg_size)
        return MqTransfer::tooSmall;
    SignalsHeld held;
    MqTransfer outcome = lockOutcome(mqLockQueue(segment.mutex, untilNs, holder));
    if (outcome != MqTransfer::done)
        return outcome;
    bool wakeSender = false;
    outcome = mqTakeLocked(segment, buffer, length, priority, &wakeSender);
    mqUnlockQueue(segment.mutex);
    if (wakeSender)
        segment.header->m_cond_send.notify_one();
    return outcome;
}
