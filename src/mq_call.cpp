#include "mq_call.h"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mq_channel_file.h"
#include "mq_clock.h"
#include "mq_lock.h"
#include "mq_queues.h"
#include "mq_signals.h"
#include "mq_transfer.h"

namespace {

constexpr const char *kOpenFailure = "zorovudi failure to open message_queue '";
constexpr const char *kSendFailure = "zorovudi failure to send message_queue '";
constexpr const char *kReceiveFailure = "zorovudi failure to receive message_queue '";
constexpr const char *kLockFailure = "zorovudi failure to lock message_queue '";
constexpr const char *kNameSeparator = "' ";
// What the library's exceptions say for a size error; application servers
// match this text.
constexpr const char *kLibraryError = "boost::interprocess_exception::library_error";
constexpr const char *kCorrupt = "the queue's header is inconsistent";
constexpr const char *kMutexFailure = "the queue's mutex is not usable";
constexpr const char *kOwnerDied = "held by a process that died (a robust mutex, not the library's)";
constexpr const char *kRecreated = "was made anew while the call waited";
constexpr const char *kRemoved = "was removed while the call waited";
constexpr const char *kReshaped = "changed its limits or its mutex while the call waited";

// How a wait without progress spends its time. A reply often comes within
// tens of microseconds, sooner than a sleeping process is woken, so a waiter
// first watches the message count, for about twice as long as its recent
// waits lasted, but never longer than kMaxWatchNs and not at all when they
// lasted longer: on a busy machine replies come late, and watching would only
// take processor time from the application server. Then it sleeps, for an
// eighth of what it has waited so far, between kMinSleepNs and
// kMqMaxSleepNs: a reply is seen at most that much later, and a long wait
// costs a wake-up a millisecond. On a single processor it never watches.
constexpr int64_t kMaxWatchNs = 30 * 1000;
constexpr int64_t kMinSleepNs = 20 * 1000;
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

// Appends piece, cut to the room left before offset kMqReplyLimit - 1, so
// that even a huge channel name writes nothing beyond the first
// kMqReplyLimit bytes of the buffer.
void appendPiece(char *reply, const char *piece)
{
    const size_t room = (kMqReplyLimit - 1) - std::strlen(reply);
    std::strncat(reply, piece, room);
}

// Failure text: prefix, then name if given, then "' " and description if
// given. strncpy zero-fills the rest of the first kMqReplyLimit bytes.
MqStatus writeFailure(char *reply, uint32_t *replyLength, const char *prefix, const char *name = nullptr,
                      const char *description = nullptr, MqStatus status = MqStatus::failed)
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
    return status;
}

MqStatus writeAbandoned(char *reply, uint32_t *replyLength, const char *name, pid_t holder)
{
    char description[96];
    std::snprintf(description, sizeof description, "held by process %d, which no longer exists",
                  static_cast<int>(holder));
    return writeFailure(reply, replyLength, kLockFailure, name, description, MqStatus::abandoned);
}

// One direction of transfer on one of the channel's queues.
struct Direction {
    bool sending; // room is what it waits for, not a message
    const char *failurePrefix;
    RecentWaits *recent;
};

bool readyFor(const MqSegment &queue, bool sending)
{
    const size_t waiting = mqMessagesWaiting(queue);
    return sending ? waiting < queue.slots : waiting != 0;
}

// Tries the wakes that earlier steps could not make yet.
void retryWakes(MqChannel *channel)
{
    if (channel->requestWakeOwed)
        channel->requestWakeOwed = !mqWakeOwed(*channel->request, true);
    if (channel->responseWakeOwed)
        channel->responseWakeOwed = !mqWakeOwed(*channel->response, false);
}

// Runs attempt (one try under the mutex) until it is done, watching for a
// while, and otherwise gives waiting with the time to sleep. At the end of
// each slice it looks whether the queue's name still denotes it and whether
// a dead process holds its mutex.
template <typename Attempt>
MqStatus step(MqChannel *channel, const MqSegment &queue, const char *name, const MqIdentity &identity,
              Direction direction, MqWait *wait, char *reply, uint32_t *replyLength, Attempt attempt)
{
    int64_t now = mqNowNs();
    if (!wait->started) {
        wait->started = true;
        wait->startNs = now;
        wait->watchUntilNs = now + direction.recent->watchNs();
        wait->sliceEndNs = now + kMqSliceNs;
    }
    retryWakes(channel);
    bool busy = false;
    for (;;) {
        // What the count shows missing is not tried for under the mutex.
        switch (readyFor(queue, direction.sending) ? attempt() : MqTransfer::notReady) {
        case MqTransfer::done:
            if (now > wait->startNs)
                direction.recent->add(now - wait->startNs);
            return MqStatus::replied;
        case MqTransfer::notReady:
            busy = false;
            break;
        case MqTransfer::busy:
            busy = true;
            break;
        case MqTransfer::ownerDied:
            mqForgetQueue(name);
            return writeFailure(reply, replyLength, kLockFailure, name, kOwnerDied, MqStatus::abandoned);
        case MqTransfer::corrupt:
            mqForgetQueue(name);
            return writeFailure(reply, replyLength, direction.failurePrefix, name, kCorrupt);
        case MqTransfer::reshaped:
            mqForgetQueue(name);
            return writeFailure(reply, replyLength, direction.failurePrefix, name, kReshaped, MqStatus::changed);
        case MqTransfer::failed:
            mqForgetQueue(name);
            return writeFailure(reply, replyLength, kLockFailure, name, kMutexFailure);
        }
        now = mqNowNs();
        if (now >= wait->watchUntilNs)
            break;
        // Watch until what was missing is there, or the watch is over.
        while (now < wait->watchUntilNs &&
               (busy ? mqLockHolder(queue.mutex) != 0 : !readyFor(queue, direction.sending))) {
            for (int i = 0; i < kRelaxesPerLook; ++i)
                mqCpuRelax();
            now = mqNowNs();
        }
    }
    if (now >= wait->sliceEndNs) {
        wait->sliceEndNs = now + kMqSliceNs;
        MqObjectStat object;
        const bool there = mqStatObject(name, &object);
        if (!there || !(object.identity == identity)) {
            mqForgetQueue(name);
            return writeFailure(reply, replyLength, direction.failurePrefix, name, there ? kRecreated : kRemoved,
                                MqStatus::changed);
        }
        // A holder may have died with the mutex while there was nothing to
        // take, so that no try met it.
        if (const pid_t dead = mqAbandonedBy(queue.mutex)) {
            mqForgetQueue(name);
            return writeAbandoned(reply, replyLength, name, dead);
        }
    }
    const int64_t waited = now - wait->startNs;
    wait->sleepNs = waited / 8 < kMinSleepNs ? kMinSleepNs : waited / 8 > kMqMaxSleepNs ? kMqMaxSleepNs : waited / 8;
    return MqStatus::waiting;
}

void recordOwed(MqOwed *owed, uint32_t count)
{
    if (owed == nullptr)
        return;
    owed->count = count;
    mqSetOwedReplies(owed->file, owed->response, count);
}

// A reply taken: one less owed (never below none).
void replyTaken(MqOwed *owed)
{
    if (owed != nullptr)
        recordOwed(owed, owed->count > 0 ? owed->count - 1 : 0);
}

MqStatus openOne(const char *name, const MqSegment **segment, MqIdentity *identity, mode_t *mode, char *reply,
                 uint32_t *replyLength)
{
    char why[kMqWhySize];
    switch (mqOpenQueue(name, nullptr, segment, identity, why, mode)) {
    case MqOpen::open:
        return MqStatus::replied;
    case MqOpen::unsettled:
        return MqStatus::waiting;
    case MqOpen::refused:
        return writeFailure(reply, replyLength, kOpenFailure, name, why, MqStatus::refused);
    case MqOpen::failed:
        break;
    }
    return writeFailure(reply, replyLength, kOpenFailure, name, why);
}

} // namespace

bool mqNameChannel(const char *channel, MqChannel *out, char *reply, uint32_t *replyLength) noexcept
{
    *out = MqChannel{};
    const size_t length = std::strlen(channel);
    if (length > kMqChannelMax) {
        // What opening the request queue would say: no such name can be one.
        writeFailure(reply, replyLength, kOpenFailure, kRequestQueuePrefix);
        appendPiece(reply, channel);
        appendPiece(reply, kNameSeparator);
        appendPiece(reply, std::strerror(EINVAL));
        *replyLength = static_cast<uint32_t>(std::strlen(reply));
        return false;
    }
    std::snprintf(out->requestName, sizeof out->requestName, "%s%s", kRequestQueuePrefix, channel);
    std::snprintf(out->responseName, sizeof out->responseName, "%s%s", kResponseQueuePrefix, channel);
    return true;
}

MqStatus mqOpenChannel(MqChannel *channel, char *reply, uint32_t *replyLength, MqWait *wait) noexcept
{
    // A creator sets up its queue in microseconds; one that died halfway
    // never finishes, and is looked at a millisecond apart.
    if (wait != nullptr)
        wait->sleepNs = kMqMaxSleepNs;
    mode_t requestMode = 0;
    MqStatus status =
        openOne(channel->requestName, &channel->request, &channel->requestIdentity, &requestMode, reply, replyLength);
    if (status != MqStatus::replied)
        return status;
    status = openOne(channel->responseName, &channel->response, &channel->responseIdentity, &channel->responseMode,
                     reply, replyLength);
    // A response queue whose messages may be longer than the reply limit
    // fails every receive: nothing is sent, and what it holds stays there.
    if (status == MqStatus::replied && channel->response->maxMessageSize > kMqReplyLimit)
        return writeFailure(reply, replyLength, kReceiveFailure, channel->responseName, kLibraryError);
    return status;
}

MqStatus mqSendStep(MqChannel *channel, const char *request, uint32_t requestLength, MqWait *wait, char *reply,
                    uint32_t *replyLength, MqOwed *owed) noexcept
{
    const MqSegment &queue = *channel->request;
    // A request longer than the queue's maximum fails before any wait, so
    // nothing is queued.
    if (requestLength > queue.maxMessageSize)
        return writeFailure(reply, replyLength, kSendFailure, channel->requestName, kLibraryError);
    return step(channel, queue, channel->requestName, channel->requestIdentity,
                Direction{true, kSendFailure, &recentSends}, wait, reply, replyLength, [&] {
                    bool wakeOwed = false;
                    const uint32_t before = owed != nullptr ? owed->count : 0;
                    // The count and the queue change with no handler between.
                    MqSignalsHeld held;
                    recordOwed(owed, before + 1);
                    const MqTransfer outcome = mqPut(queue, request, requestLength, &wakeOwed);
                    if (outcome != MqTransfer::done)
                        recordOwed(owed, before);
                    channel->requestWakeOwed |= wakeOwed;
                    return outcome;
                });
}

MqStatus mqReceiveStep(MqChannel *channel, MqWait *wait, char *reply, uint32_t *replyLength, MqOwed *owed) noexcept
{
    const MqSegment &queue = *channel->response;
    // A queue whose messages may be longer than the reply limit is refused
    // before any message is taken.
    if (queue.maxMessageSize > kMqReplyLimit)
        return writeFailure(reply, replyLength, kReceiveFailure, channel->responseName, kLibraryError);
    return step(channel, queue, channel->responseName, channel->responseIdentity,
                Direction{false, kReceiveFailure, &recentReceives}, wait, reply, replyLength, [&] {
                    size_t received = 0;
                    unsigned int priority = 0;
                    bool wakeOwed = false;
                    MqSignalsHeld held;
                    const MqTransfer outcome = mqTake(queue, reply, kMqReplyLimit, &received, &priority, &wakeOwed);
                    channel->responseWakeOwed |= wakeOwed;
                    if (outcome == MqTransfer::done) {
                        replyTaken(owed);
                        *replyLength = static_cast<uint32_t>(received);
                    }
                    return outcome;
                });
}

MqStatus mqDiscardStep(MqChannel *channel, bool ofRequests, MqWait *wait, uint32_t *taken, char *reply,
                       uint32_t *replyLength, MqOwed *owed) noexcept
{
    const MqSegment &queue = ofRequests ? *channel->request : *channel->response;
    const char *name = ofRequests ? channel->requestName : channel->responseName;
    const MqIdentity &identity = ofRequests ? channel->requestIdentity : channel->responseIdentity;
    bool &wakeOwed = ofRequests ? channel->requestWakeOwed : channel->responseWakeOwed;
    *taken = 0;
    // An empty queue is left alone: what comes after this look is no more
    // the caller's than what came before it.
    if (mqMessagesWaiting(queue) == 0)
        return MqStatus::replied;
    return step(channel, queue, name, identity, Direction{false, kReceiveFailure, &recentReceives}, wait, reply,
                replyLength, [&] {
                    size_t length = 0;
                    unsigned int priority = 0;
                    bool stillOwed = false;
                    MqSignalsHeld held;
                    MqTransfer outcome = mqTake(queue, nullptr, 0, &length, &priority, &stillOwed);
                    // Once it is empty the step is done too.
                    if (outcome == MqTransfer::notReady)
                        return MqTransfer::done;
                    wakeOwed |= stillOwed;
                    if (outcome == MqTransfer::done) {
                        if (!ofRequests)
                            replyTaken(owed);
                        *taken = 1;
                    }
                    return outcome;
                });
}

bool mqCall(const char *channelName, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept
{
    MqChannel channel;
    if (!mqNameChannel(channelName, &channel, reply, replyLength))
        return false;
    // Sleeps as a backend does: without the kernel's default slack of 50 us,
    // which would make a sleep of 20 us last three times as long.
    (void) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    const auto sleepFor = [](int64_t ns) {
        const timespec pause = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        nanosleep(&pause, nullptr);
    };
    MqWait wait;
    mqStartWait(&wait);
    MqStatus status;
    while ((status = mqOpenChannel(&channel, reply, replyLength)) == MqStatus::waiting)
        sleepFor(kMqMaxSleepNs);
    if (status != MqStatus::replied)
        return false;
    mqStartWait(&wait);
    while ((status = mqSendStep(&channel, request, requestLength, &wait, reply, replyLength)) == MqStatus::waiting)
        sleepFor(wait.sleepNs);
    if (status != MqStatus::replied)
        return false;
    mqStartWait(&wait);
    while ((status = mqReceiveStep(&channel, &wait, reply, replyLength)) == MqStatus::waiting)
        sleepFor(wait.sleepNs);
    return status == MqStatus::replied;
}
