#include "mq_transfer.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "mq_lock.h"

namespace {

// While the mutex is held, and while the process waits on the queue's
// condition variable, no signal handler runs: a handler that ends the process
// on the spot (PostgreSQL's SIGQUIT for an immediate shutdown or a crash
// restart) would leave the queue locked, or a dead waiter in the condition
// variable, for the application server. Faults of the code itself stay
// unblocked, so that they still end it.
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


namespace {

static_assert(sizeof(boost::interprocess::interprocess_condition) == sizeof(pthread_cond_t),
              "the queue's condition variables are expected to be bare pthread condition variables");

pthread_cond_t *nativeCondition(boost::interprocess::interprocess_condition &condition)
{
    return reinterpret_cast<pthread_cond_t *>(&condition);
}

// glibc's condition variables bind no mutex: a wait may re-lock one of its
// own. This one is this process's alone, so its re-lock never waits.
pthread_mutex_t privateMutex = PTHREAD_MUTEX_INITIALIZER;

void waitOn(pthread_cond_t *condition, int64_t untilNs)
{
    const timespec until = mqTimespecAt(untilNs);
    pthread_mutex_lock(&privateMutex);
    pthread_cond_clockwait(condition, &privateMutex, CLOCK_MONOTONIC, &until);
    pthread_mutex_unlock(&privateMutex);
}

// Both directions: `step` is the step under the mutex (it sets *wake), the
// blocked count and the condition are the waiter's side, `other` the
// condition that wakes the other side.
template <typename Step>
MqTransfer transferOrWait(const MqSegment &segment, bool wait, int64_t untilNs, pid_t *holder,
                          decltype(MqHeader::m_blocked_receivers) *blocked, pthread_cond_t *waitingOn, pthread_cond_t *other, Step step)
{
    SignalsHeld held;
    MqTransfer outcome = lockOutcome(mqLockQueue(segment.mutex, untilNs, holder));
    if (outcome != MqTransfer::done)
        return outcome;
    bool wake = false;
    outcome = step(&wake);
    if (wait && outcome == MqTransfer::notReady) {
        ++*blocked;
        mqUnlockQueue(segment.mutex);
        waitOn(waitingOn, untilNs);
        const int64_t now = mqNowNs();
        const MqLock relock = mqLockQueue(segment.mutex, (now > untilNs ? now : untilNs) + kMqRelockNs, holder);
        if (relock != MqLock::acquired)
            return lockOutcome(relock);
        --*blocked;
        outcome = step(&wake);
    }
    mqUnlockQueue(segment.mutex);
    // Outside the mutex, as the library does.
    if (wake)
        pthread_cond_signal(other);
    return outcome;
}

MqTransfer put(const MqSegment &segment, const char *data, size_t length, unsigned int priority, bool wait,
               int64_t untilNs, pid_t *holder)
{
    if (length > segment.header->m_max_msg_size)
        return MqTransfer::tooLarge;
    MqHeader &header = *segment.header;
    return transferOrWait(segment, wait, untilNs, holder, &header.m_blocked_senders,
                          nativeCondition(header.m_cond_send), nativeCondition(header.m_cond_recv),
                          [&](bool *wake) { return mqPutLocked(segment, data, length, priority, wake); });
}

MqTransfer take(const MqSegment &segment, char *buffer, size_t capacity, size_t *length, unsigned int *priority,
                bool wait, int64_t untilNs, pid_t *holder)
{
    if (capacity < segment.header->m_max_msg_size)
        return MqTransfer::tooSmall;
    MqHeader &header = *segment.header;
    return transferOrWait(segment, wait, untilNs, holder, &header.m_blocked_receivers,
                          nativeCondition(header.m_cond_recv), nativeCondition(header.m_cond_send),
                          [&](bool *wake) { return mqTakeLocked(segment, buffer, length, priority, wake); });
}

} // namespace

MqTransfer mqPut(const MqSegment &segment, const char *data, size_t length, unsigned int priority,
                 int64_t untilNs, pid_t *holder) noexcept
{
    return put(segment, data, length, priority, false, untilNs, holder);
}

MqTransfer mqTake(const MqSegment &segment, char *buffer, size_t capacity, size_t *length,
                  unsigned int *priority, int64_t untilNs, pid_t *holder) noexcept
{
    return take(segment, buffer, capacity, length, priority, false, untilNs, holder);
}

MqTransfer mqPutOrWait(const MqSegment &segment, const char *data, size_t length, unsigned int priority,
                       int64_t untilNs, pid_t *holder) noexcept
{
    return put(segment, data, length, priority, true, untilNs, holder);
}

MqTransfer mqTakeOrWait(const MqSegment &segment, char *buffer, size_t capacity, size_t *length,
                        unsigned int *priority, int64_t untilNs, pid_t *holder) noexcept
{
    return take(segment, buffer, capacity, length, priority, true, untilNs, holder);
}
