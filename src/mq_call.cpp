#include "mq_call.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <boost/interprocess/exceptions.hpp>

#include "mq_lock.h"
#include "mq_queues.h"
#include "mq_transfer.h"

namespace bip = boost::interprocess;

namespace {

constexpr const char *kOpenFailure = "zorovudi failure to open message_queue '";
constexpr const char *kSendFailure = "zorovudi failure to send message_queue '";
constexpr const char *kReceiveFailure = "zorovudi failure to receive message_queue '";
constexpr const char *kLockFailure = "zorovudi failure to lock message_queue '";
constexpr const char *kUnknownFailure = "zorovudi unknown failure";
constexpr const char *kNameSeparator = "' ";
// What the library's exceptions say for a size error; the texts of 1.0 keep it.
constexpr const char *kLibraryError = "boost::interprocess_exception::library_error";
constexpr const char *kCorrupt = "the queue's header is inconsistent";
constexpr const char *kMutexFailure = "the queue's mutex is not usable";

constexpr int64_t kSliceNs = kMqWaitSliceMs * 1000000;

// How a wait without progress spends its time. A reply often comes within
// tens of microseconds, sooner than a sleeping process is woken, so a waiter
// first watches the message count, for about twice as long as its recent
// waits lasted, but never longer than kMaxWatchNs and not at all when they
// lasted longer: on a busy machine replies come late, and watching would only
// take processor time from the application server (measured: 15 clients on
// 15 channels on 15 cores lost a third of their calls to a fixed 50 us watch).
// Then it blocks, counted as a blocked receiver (sender) so that the other
// side wakes it as the library would, in pieces of kBlockPieceNs: a piece
// bounds what a wake-up missed at its start costs, and a mutex the waiter
// could not take within one has its holder looked up. On a single processor
// it never watches.
constexpr int64_t kMaxWatchNs = 30 * 1000;
constexpr int64_t kBlockPieceNs = 5 * 1000 * 1000;
constexpr int kRelaxesPerLook = 32;

bool singleProcessor()
{
    static const bool single = sysconf(_SC_NPROCESSORS_ONLN) <= 1;
    return single;
}

// How long this process's recent waits in one direction lasted: a moving
// average over about eight waits, each counted as at most kLongWaitNs, so
// that a long wait (a server that does not answer) stops the watching for a
// few calls, not for a hundred. It starts at half the longest watch, so that
// the first waits watch.
constexpr int64_t kLongWaitNs = 4 * kMaxWatchNs;

struct RecentWaits {
    int64_t averageNs = kMaxWatchNs / 2;

    int64_t watchNs() const
    {
        if (singleProcessor() || averageNs > kMaxWatchNs)
            return 0;
        return 2 * averageNs < kMaxWatchNs ? 2 * averageNs : kMaxWatchNs;
    }

    void add(int64_t waitedNs) { averageNs += ((waitedNs < kLongWaitNs ? waitedNs : kLongWaitNs) - averageNs) / 8; }
};

RecentWaits recentSends;
RecentWaits recentReceives;

// Appends piece, cut to the room left before offset kMqReplyLimit - 1 (always
// less than kMqReplyLimit), so that even a huge channel name writes nothing
// beyond the first kMqReplyLimit bytes of the buffer.
void appendPiece(char *reply, const char *piece)
{
    const size_t room = (kMqReplyLimit - 1) - std::strlen(reply);
    std::strncat(reply, piece, room);
}

// Failure text: prefix, then name if given, then "' " and description if
// given. strncpy zero-fills the rest of the first kMqReplyLimit bytes.
void writeFailure(char *reply, uint32_t *replyLength, const char *prefix, const char *name = nullptr,
                  const char *description = nullptr)
{
    std::strncpy(reply, prefix, kMqReplyLimit);
    if (name != nullptr)
        appendPiece(reply, name);
    if (description != nullptr) {
        appendPiece(reply, kNameSeparator);
        appendPiece(reply, description);
    }
    reply[kMqReplyLimit - 1] = '\0';
    *replyLength = static_cast<uint32_t>(std::strlen(reply));
}

MqStatus writeAbandoned(char *reply, uint32_t *replyLength, const char *name, pid_t holder)
{
    char description[96];
    std::snprintf(description, sizeof description, "held by process %d, which no longer exists",
                  static_cast<int>(holder));
    writeFailure(reply, replyLength, kLockFailure, name, description);
    return MqStatus::abandoned;
}

// Which way a transfer goes, and its failure prefix.
struct Direction {
    bool sending;
    const char *failurePrefix;
    RecentWaits *recent;
};

// Waits until the queue has room (sending) or a message (receiving) and lets
// attempt do the transfer, as described in mq_call.h; attempt(until, holder,
// block) blocks until `until` for a wake-up when block is set.
template <typename Attempt>
MqStatus transfer(const MqSegment &queue, const char *name, Direction direction, char *reply,
                  uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending, int64_t deadlineNs,
                  Attempt attempt)
{
    const int64_t start = mqNowNs();
    const int64_t watchUntil = start + direction.recent->watchNs();
    int64_t sliceEnd = start + kSliceNs;
    bool waited = false;
    for (;;) {
        const size_t waiting = mqMessagesWaiting(queue);
        const bool ready = direction.sending ? waiting < queue.slots : waiting != 0;
        int64_t now = mqNowNs();
        const bool watching = now < watchUntil;
        int64_t limit = deadlineNs != 0 && deadlineNs < sliceEnd ? deadlineNs : sliceEnd;
        if (!watching && !ready && now + kBlockPieceNs < limit)
            limit = now + kBlockPieceNs;
        if (ready || !watching) {
            pid_t holder = 0;
            switch (attempt(limit, &holder, !ready)) {
            case MqTransfer::done:
                // A transfer that blocked waited too, and must be counted:
                // else once waits got long, watching would never come back.
                if (waited || !ready)
                    direction.recent->add(mqNowNs() - start);
                return MqStatus::replied;
            case MqTransfer::notReady:
            case MqTransfer::busy:
                break;
            case MqTransfer::abandoned:
                return writeAbandoned(reply, replyLength, name, holder);
            case MqTransfer::tooLarge:
            case MqTransfer::tooSmall:
                writeFailure(reply, replyLength, direction.failurePrefix, name, kLibraryError);
                return MqStatus::failed;
            case MqTransfer::corrupt:
                writeFailure(reply, replyLength, direction.failurePrefix, name, kCorrupt);
                return MqStatus::failed;
            case MqTransfer::failed:
                writeFailure(reply, replyLength, kLockFailure, name, kMutexFailure);
                return MqStatus::failed;
            }
            now = mqNowNs();
        } else {
            for (int i = 0; i < kRelaxesPerLook; ++i)
                mqCpuRelax();
        }
        waited = true;
        if (deadlineNs != 0 && now >= deadlineNs) {
            direction.recent->add(now - start);
            return MqStatus::timedOut;
        }
        if (now >= sliceEnd) {
            // Nothing has moved for a slice: a holder may have died with the
            // mutex while no message was there to take.
            if (const pid_t dead = mqAbandonedBy(queue.mutex))
                return writeAbandoned(reply, replyLength, name, dead);
            if (mqInterruptRequested(interruptPending)) {
                direction.recent->add(now - start);
                return MqStatus::interrupted;
            }
            sliceEnd = now + kSliceNs;
        }
    }
}

MqStatus sendOnQueue(const MqSegment &queue, const char *name, const char *request, uint32_t requestLength,
                     char *reply, uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending,
                     int64_t deadlineNs)
{
    // A request longer than the queue's maximum fails before any wait, so
    // nothing is queued.
    if (requestLength > queue.header->m_max_msg_size) {
        writeFailure(reply, replyLength, kSendFailure, name, kLibraryError);
        return MqStatus::failed;
    }
    return transfer(queue, name, Direction{true, kSendFailure, &recentSends}, reply, replyLength, interruptPending,
                    deadlineNs, [&](int64_t until, pid_t *holder, bool block) {
                        return block ? mqPutOrWait(queue, request, requestLength, 0, until, holder)
                                     : mqPut(queue, request, requestLength, 0, until, holder);
                    });
}

MqStatus receiveOnQueue(const MqSegment &queue, const char *name, char *reply, uint32_t *replyLength,
                        const volatile std::sig_atomic_t *interruptPending, int64_t deadlineNs)
{
    // A queue whose messages may be longer than the reply limit is refused
    // before any message is taken.
    if (queue.header->m_max_msg_size > kMqReplyLimit) {
        writeFailure(reply, replyLength, kReceiveFailure, name, kLibraryError);
        return MqStatus::failed;
    }
    return transfer(queue, name, Direction{false, kReceiveFailure, &recentReceives}, reply, replyLength,
                    interruptPending, deadlineNs, [&](int64_t until, pid_t *holder, bool block) {
                        size_t received = 0;
                        unsigned int priority = 0;
                        const MqTransfer outcome =
                            block ? mqTakeOrWait(queue, reply, kMqReplyLimit, &received, &priority, until, holder)
                                  : mqTake(queue, reply, kMqReplyLimit, &received, &priority, until, holder);
                        if (outcome == MqTransfer::done)
                            *replyLength = static_cast<uint32_t>(received);
                        return outcome;
                    });
}

// Runs a step on the queue that `name` denotes, whose handle is kept from
// call to call; a failed step drops the handle, so the next call opens afresh.
template <typename Step>
MqStatus onQueue(const char *name, char *reply, uint32_t *replyLength,
                 const volatile std::sig_atomic_t *interruptPending, const MqIdentity *known, Step step)
{
    const MqSegment *queue = nullptr;
    try {
        queue = mqOpenQueue(name, interruptPending, known);
    } catch (const bip::interprocess_exception &e) {
        writeFailure(reply, replyLength, kOpenFailure, name, e.what());
        return MqStatus::failed;
    } catch (const MqLayoutError &e) {
        writeFailure(reply, replyLength, kOpenFailure, name, e.what());
        return MqStatus::failed;
    }
    if (queue == nullptr)
        return MqStatus::interrupted;
    const MqStatus status = step(*queue);
    if (status == MqStatus::failed || status == MqStatus::abandoned)
        mqForgetQueue(name);
    return status;
}

MqStatus openOne(const std::string &name, MqIdentity *identity, char *reply, uint32_t *replyLength,
                 const volatile std::sig_atomic_t *interruptPending)
{
    try {
        if (mqOpenQueue(name.c_str(), interruptPending, nullptr, identity) == nullptr)
            return MqStatus::interrupted;
        return MqStatus::replied;
    } catch (const bip::interprocess_exception &e) {
        writeFailure(reply, replyLength, kOpenFailure, name.c_str(), e.what());
    } catch (const MqLayoutError &e) {
        writeFailure(reply, replyLength, kOpenFailure, name.c_str(), e.what());
    }
    return MqStatus::failed;
}

} // namespace

MqStatus mqOpenChannel(const char *channel, MqIdentity *request, MqIdentity *response, char *reply,
                       uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending) noexcept
{
    try {
        const MqStatus status = openOne(requestQueueName(channel), request, reply, replyLength, interruptPending);
        if (status != MqStatus::replied)
            return status;
        return openOne(responseQueueName(channel), response, reply, replyLength, interruptPending);
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownFailure);
        return MqStatus::failed;
    }
}

MqStatus mqSend(const char *channel, const char *request, uint32_t requestLength, char *reply,
                uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending, int64_t deadlineNs,
                const MqIdentity *known) noexcept
{
    try {
        const std::string name = requestQueueName(channel);
        return onQueue(name.c_str(), reply, replyLength, interruptPending, known, [&](const MqSegment &queue) {
            return sendOnQueue(queue, name.c_str(), request, requestLength, reply, replyLength, interruptPending,
                               deadlineNs);
        });
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownFailure);
        return MqStatus::failed;
    }
}

MqStatus mqReceive(const char *channel, char *reply, uint32_t *replyLength,
                   const volatile std::sig_atomic_t *interruptPending, int64_t deadlineNs,
                   const MqIdentity *known) noexcept
{
    try {
        const std::string name = responseQueueName(channel);
        return onQueue(name.c_str(), reply, replyLength, interruptPending, known, [&](const MqSegment &queue) {
            return receiveOnQueue(queue, name.c_str(), reply, replyLength, interruptPending, deadlineNs);
        });
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownFailure);
        return MqStatus::failed;
    }
}

bool mqCall(const char *channel, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept
{
    if (mqSend(channel, request, requestLength, reply, replyLength, nullptr) != MqStatus::replied)
        return false;
    return mqReceive(channel, reply, replyLength, nullptr) == MqStatus::replied;
}
