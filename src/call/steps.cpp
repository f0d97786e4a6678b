#include "call/steps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "call/kept.h"
#include "call/queues.h"
#include "queue/clock.h"
#include "queue/lock.h"
#include "queue/signals.h"
#include "queue/transfer.h"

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
constexpr const char *kReshaped = "changed its limits or its mutex while the call waited";
constexpr const char *kTruncated = "was truncated while the call used it";
constexpr const char *kTruncatedBefore = "was truncated or resized since the last call";
constexpr const char *kFileTruncated = "its file was truncated while the call used it";
constexpr const char *kNotSetUp = "is not set up by its creator: it is too small to be a queue, or its creator died "
                                  "setting it up";
constexpr const char *kChannelFailure = "zorovudi failure to use channel '";
constexpr const char *kChannelLockFailure = "zorovudi failure to lock channel '";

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

// The one writer of failure texts: prefix, then name if given, then "' " and
// description if given. strncpy zero-fills the rest of the first
// kMqReplyLimit bytes.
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

// What a transfer waits for in its queue: room to send, or a message to take.
enum class Awaited { room, message };

// One direction of transfer on one of the channel's queues.
struct Direction {
    Awaited awaited;
    const char *failurePrefix;
    RecentWaits *recent;
};

bool readyFor(const MqSegment &queue, Awaited awaited)
{
    const size_t waiting = mqMessagesWaiting(queue);
    return awaited == Awaited::room ? waiting < queue.slots : waiting != 0;
}

MqMappedQueue &mappedOf(MqChannel *channel, MqQueueRole role)
{
    return role == MqQueueRole::request ? channel->kept->request : channel->kept->response;
}

const char *nameOf(const MqChannel *channel, MqQueueRole role)
{
    return role == MqQueueRole::request ? channel->requestName : channel->responseName;
}

// Tries the wakes that earlier steps could not make yet.
void retryWakes(MqChannel *channel)
{
    if (channel->requestWakeDeferred)
        channel->requestWakeDeferred = !mqWakeDeferred(*channel->request, MqWaiters::receivers);
    if (channel->responseWakeDeferred)
        channel->responseWakeDeferred = !mqWakeDeferred(*channel->response, MqWaiters::senders);
}

// Runs attempt (one try under the mutex) until it is done, watching for a
// while, and otherwise gives waiting with the time to sleep. At the end of
// each slice it looks whether the queue's name still denotes it, unchanged
// and trusted, and whether a dead process holds its mutex.
template <typename Attempt>
MqStatus step(MqChannel *channel, MqQueueRole role, Direction direction, MqWait *wait, char *reply,
              uint32_t *replyLength, Attempt attempt)
{
    const MqSegment &queue = role == MqQueueRole::request ? *channel->request : *channel->response;
    const char *name = nameOf(channel, role);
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
        switch (readyFor(queue, direction.awaited) ? attempt() : MqTransfer::notReady) {
        case MqTransfer::done:
            if (now > wait->startNs)
                direction.recent->add(now - wait->startNs);
            return MqStatus::done;
        case MqTransfer::notReady:
            busy = false;
            break;
        case MqTransfer::busy:
            busy = true;
            break;
        case MqTransfer::ownerDied:
            return writeFailure(reply, replyLength, kLockFailure, name, kOwnerDied, MqStatus::abandoned);
        case MqTransfer::corrupt:
            return writeFailure(reply, replyLength, direction.failurePrefix, name, kCorrupt);
        case MqTransfer::reshaped:
            return writeFailure(reply, replyLength, direction.failurePrefix, name, kReshaped, MqStatus::changed);
        case MqTransfer::failed:
            return writeFailure(reply, replyLength, kLockFailure, name, kMutexFailure);
        }
        now = mqNowNs();
        if (now >= wait->watchUntilNs)
            break;
        // Watch until what was missing is there, or the watch is over.
        while (now < wait->watchUntilNs &&
               (busy ? mqLockHolder(queue.mutex) != 0 : !readyFor(queue, direction.awaited))) {
            for (int i = 0; i < kRelaxesPerLook; ++i)
                mqCpuRelax();
            now = mqNowNs();
        }
    }
    if (now >= wait->sliceEndNs) {
        wait->sliceEndNs = now + kMqSliceNs;
        char why[kMqWhySize];
        switch (mqRecheckQueue(name, mappedOf(channel, role), why)) {
        case MqAccess::granted:
            break;
        case MqAccess::refused:
            return writeFailure(reply, replyLength, direction.failurePrefix, name, why, MqStatus::refused);
        case MqAccess::notYet:
        case MqAccess::failed:
            return writeFailure(reply, replyLength, direction.failurePrefix, name, why, MqStatus::changed);
        }
        // A holder may have died with the mutex while there was nothing to
        // take, so that no try met it.
        if (const pid_t dead = mqAbandonedBy(queue.mutex)) {
            return writeAbandoned(reply, replyLength, name, dead);
        }
    }
    const int64_t waited = now - wait->startNs;
    wait->sleepNs = waited / 8 < kMinSleepNs ? kMinSleepNs : waited / 8 > kMqMaxSleepNs ? kMqMaxSleepNs : waited / 8;
    return MqStatus::waiting;
}

// What a step ends with once the mappings it touched are looked at: a queue
// that shrank under it fails the call whatever the step made of the zeros it
// read then, and what is owed on the channel is no longer known. A step that
// fails drops both queues (a queue reshaped, corrupt or abandoned among
// them): the next call opens the channel afresh.
bool queuesFaulted(const MqChannel &channel)
{
    return mqMappingFaulted(channel.kept->request.guard) || mqMappingFaulted(channel.kept->response.guard);
}

MqStatus checked(MqChannel *channel, MqOwed *owed, MqStatus status, const char *prefix, char *reply,
                 uint32_t *replyLength)
{
    const bool request = mqMappingFaulted(channel->kept->request.guard);
    const bool response = mqMappingFaulted(channel->kept->response.guard);
    if (owed != nullptr && mqChannelFileFaulted(*channel->file)) {
        status = writeFailure(reply, replyLength, kChannelFailure, channel->kept->channel.c_str(), kFileTruncated,
                              MqStatus::changed);
    } else if (request || response) {
        if (owed != nullptr)
            mqForgetOwed(owed->record);
        status = writeFailure(reply, replyLength, prefix, request ? channel->requestName : channel->responseName,
                              kTruncated, MqStatus::changed);
    }
    if (status != MqStatus::done && status != MqStatus::replied && status != MqStatus::waiting)
        mqDropQueues(channel->kept);
    return status;
}

// What an access to an object of the channel gave, as a step's status: a
// failure text after prefix, the object's name and why.
MqStatus accessStatus(MqAccess access, const char *prefix, const char *name, const char *why, char *reply,
                      uint32_t *replyLength)
{
    switch (access) {
    case MqAccess::granted:
        return MqStatus::done;
    case MqAccess::notYet:
        return MqStatus::waiting;
    case MqAccess::refused:
        return writeFailure(reply, replyLength, prefix, name, why, MqStatus::refused);
    case MqAccess::failed:
        break;
    }
    return writeFailure(reply, replyLength, prefix, name, why);
}

void recordOwed(MqOwed *owed, uint32_t count)
{
    if (owed == nullptr)
        return;
    owed->count = count;
    mqSetOwed(owed->record, owed->pair, count);
}

// A reply taken: one less owed (never below none).
void replyTaken(MqOwed *owed)
{
    if (owed != nullptr)
        recordOwed(owed, owed->count > 0 ? owed->count - 1 : 0);
}

MqStatus openOne(MqChannel *channel, MqQueueRole role, MqWait *wait, char *reply, uint32_t *replyLength)
{
    char why[kMqWhySize];
    MqFound found = MqFound::asKept;
    const MqAccess access = mqOpenQueue(nameOf(channel, role), &mappedOf(channel, role), why, &found);
    if (found == MqFound::changedHere) {
        // A queue is never resized: what was there is gone, and with it
        // whatever the count held for it.
        channel->kept->changedHere = true;
        mqCloseQueue(&mappedOf(channel, role));
        writeFailure(reply, replyLength, kOpenFailure, nameOf(channel, role), kTruncatedBefore);
        return MqStatus::changed;
    }
    if (access == MqAccess::notYet) {
        const int64_t now = mqNowNs();
        if (!wait->started) {
            wait->started = true;
            wait->startNs = now;
        }
        if (now - wait->startNs < kMqSetUpNs)
            return MqStatus::waiting;
        return writeFailure(reply, replyLength, kOpenFailure, nameOf(channel, role), kNotSetUp, MqStatus::changed);
    }
    return accessStatus(access, kOpenFailure, nameOf(channel, role), why, reply, replyLength);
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
    out->kept = mqKeepChannel(channel);
    if (out->kept == nullptr) {
        writeFailure(reply, replyLength, kChannelFailure, channel, "out of memory");
        return false;
    }
    out->requestName = out->kept->requestName.c_str();
    out->responseName = out->kept->responseName.c_str();
    return true;
}

MqStatus mqOpenChannel(MqChannel *channel, char *reply, uint32_t *replyLength, MqWait *wait) noexcept
{
    // A creator sets up its queue in microseconds, looked at a millisecond
    // apart.
    MqWait once;
    if (wait == nullptr)
        mqStartWait(wait = &once);
    wait->sleepNs = kMqMaxSleepNs;
    MqStatus status = openOne(channel, MqQueueRole::request, wait, reply, replyLength);
    if (status != MqStatus::done)
        return status;
    status = openOne(channel, MqQueueRole::response, wait, reply, replyLength);
    if (status != MqStatus::done)
        return status;
    const MqKeptChannel &kept = *channel->kept;
    channel->request = &kept.request.segment;
    channel->response = &kept.response.segment;
    channel->pair = MqChannelPair{kept.request.identity, kept.response.identity};
    channel->responseMode = kept.response.mode;
    // A response queue whose messages may be longer than the reply limit
    // fails every receive: nothing is sent, and what it holds stays there.
    if (channel->response->maxMessageSize > kMqReplyLimit)
        return writeFailure(reply, replyLength, kReceiveFailure, channel->responseName, kLibraryError);
    return MqStatus::done;
}

MqStatus mqLockChannelStep(MqChannel *channel, MqWait *wait, char *reply, uint32_t *replyLength) noexcept
{
    char why[kMqWhySize];
    const char *name = channel->kept->channel.c_str();
    MqChannelFile *file = &channel->kept->file;
    const MqAccess access = mqLockChannel(name, channel->responseMode, file, why);
    if (access == MqAccess::granted)
        channel->file = file;
    else if (access == MqAccess::notYet)
        wait->sleepNs = kMqChannelPollNs;
    return accessStatus(access, kChannelLockFailure, name, why, reply, replyLength);
}

void mqReleaseChannel(MqChannel *channel) noexcept
{
    if (channel->file != nullptr) {
        mqUnlockChannel(channel->file);
        channel->file = nullptr;
    }
    if (channel->kept != nullptr && queuesFaulted(*channel))
        mqDropQueues(channel->kept);
}

MqStatus mqOwedOnChannel(MqChannel *channel, MqOwed *owed, char *reply, uint32_t *replyLength) noexcept
{
    MqChannelFile *file = channel->file;
    *owed = MqOwed{file->record, channel->pair, 0};
    if (channel->kept->changedHere) {
        mqForgetOwed(file->record);
        channel->kept->changedHere = false;
    }
    const char *why = nullptr;
    MqStatus status = MqStatus::done;
    if (mqOwedOnPair(*file->record, channel->pair, *channel->request, &owed->count, &why) == MqHistory::known)
        recordOwed(owed, owed->count);
    else
        status =
            writeFailure(reply, replyLength, kChannelFailure, channel->kept->channel.c_str(), why, MqStatus::unknown);
    return checked(channel, owed, status, kOpenFailure, reply, replyLength);
}

MqStatus mqSendStep(MqChannel *channel, const char *request, uint32_t requestLength, MqWait *wait, char *reply,
                    uint32_t *replyLength, MqOwed *owed) noexcept
{
    const MqSegment &queue = *channel->request;
    // A request longer than the queue's maximum fails before any wait, so
    // nothing is queued.
    if (requestLength > queue.maxMessageSize)
        return writeFailure(reply, replyLength, kSendFailure, channel->requestName, kLibraryError);
    const MqStatus status = step(channel, MqQueueRole::request, Direction{Awaited::room, kSendFailure, &recentSends},
                                 wait, reply, replyLength, [&] {
                                     bool deferred = false;
                                     const uint32_t before = owed != nullptr ? owed->count : 0;
                                     // The count and the queue change with no handler between.
                                     MqSignalsHeld held;
                                     recordOwed(owed, before + 1);
                                     const MqTransfer outcome = mqPut(queue, request, requestLength, &deferred);
                                     if (outcome != MqTransfer::done)
                                         recordOwed(owed, before);
                                     channel->requestWakeDeferred |= deferred;
                                     return outcome;
                                 });
    return checked(channel, owed, status, kSendFailure, reply, replyLength);
}

MqStatus mqReceiveStep(MqChannel *channel, MqWait *wait, char *reply, uint32_t *replyLength, MqOwed *owed) noexcept
{
    const MqSegment &queue = *channel->response;
    // A queue whose messages may be longer than the reply limit is refused
    // before any message is taken.
    if (queue.maxMessageSize > kMqReplyLimit)
        return writeFailure(reply, replyLength, kReceiveFailure, channel->responseName, kLibraryError);
    const MqStatus status =
        step(channel, MqQueueRole::response, Direction{Awaited::message, kReceiveFailure, &recentReceives}, wait, reply,
             replyLength, [&] {
                 size_t received = 0;
                 unsigned int priority = 0;
                 bool deferred = false;
                 MqSignalsHeld held;
                 const MqTransfer outcome = mqTake(queue, reply, kMqReplyLimit, &received, &priority, &deferred);
                 channel->responseWakeDeferred |= deferred;
                 if (outcome == MqTransfer::done) {
                     replyTaken(owed);
                     *replyLength = static_cast<uint32_t>(received);
                 }
                 return outcome;
             });
    return checked(channel, owed, status == MqStatus::done ? MqStatus::replied : status, kReceiveFailure, reply,
                   replyLength);
}

MqStatus mqDiscardStep(MqChannel *channel, MqQueueRole role, MqWait *wait, uint32_t *taken, char *reply,
                       uint32_t *replyLength, MqOwed *owed) noexcept
{
    const bool ofRequests = role == MqQueueRole::request;
    const MqSegment &queue = ofRequests ? *channel->request : *channel->response;
    bool &deferredWake = ofRequests ? channel->requestWakeDeferred : channel->responseWakeDeferred;
    *taken = 0;
    // An empty queue is left alone: what comes after this look is no more
    // the caller's than what came before it.
    if (mqMessagesWaiting(queue) == 0)
        return checked(channel, owed, MqStatus::done, kReceiveFailure, reply, replyLength);
    const MqStatus status = step(channel, role, Direction{Awaited::message, kReceiveFailure, &recentReceives}, wait,
                                 reply, replyLength, [&] {
                                     size_t length = 0;
                                     unsigned int priority = 0;
                                     bool deferred = false;
                                     MqSignalsHeld held;
                                     MqTransfer outcome = mqTake(queue, nullptr, 0, &length, &priority, &deferred);
                                     // Once it is empty the step is done too.
                                     if (outcome == MqTransfer::notReady)
                                         return MqTransfer::done;
                                     deferredWake |= deferred;
                                     if (outcome == MqTransfer::done) {
                                         if (!ofRequests)
                                             replyTaken(owed);
                                         *taken = 1;
                                     }
                                     return outcome;
                                 });
    return checked(channel, owed, status, kReceiveFailure, reply, replyLength);
}
