#include "call/steps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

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
// match this text, which the sizes follow.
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

// A size error: the library's text, then the sizes.
MqStatus writeTooLarge(char *reply, uint32_t *replyLength, const char *prefix, const char *name, const char *format,
                       unsigned long long first, unsigned long long second)
{
    char description[256];
    const int length = std::snprintf(description, sizeof description, "%s: ", kLibraryError);
    std::snprintf(description + length, sizeof description - length, format, first, second);
    return writeFailure(reply, replyLength, prefix, name, description);
}

MqStatus writeReplyLimit(char *reply, uint32_t *replyLength, const MqChannel &channel)
{
    return writeTooLarge(reply, replyLength, kReceiveFailure, channel.responseName,
                         "the queue takes messages of up to %llu bytes, more than the %llu bytes a reply may have",
                         channel.response->maxMessageSize, kMqReplyLimit);
}

MqStatus writeAbandoned(char *reply, uint32_t *replyLength, const char *name, pid_t holder)
{
    char description[96];
    std::snprintf(description, sizeof description, "held by process %d, which no longer exists",
                  static_cast<int>(holder));
    return writeFailure(reply, replyLength, kLockFailure, name, description, MqStatus::abandoned);
}

// What a transfer waits for in its queue: room to send, a message to take,
// or only the mutex (the try is made whatever the count shows).
enum class Awaited { room, message, mutex };

// One direction of transfer on one of the channel's queues.
struct Direction {
    Awaited awaited;
    const char *failurePrefix;
    RecentWaits *recent; // nullptr: no watching, for a wait that is only for a mutex
};

bool readyFor(const MqSegment &queue, Awaited awaited)
{
    if (awaited == Awaited::mutex)
        return true;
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

// The failure text of a transfer that could not be made on the queue name.
MqStatus transferFailure(MqTransfer outcome, const char *prefix, const char *name, char *reply, uint32_t *replyLength)
{
    switch (outcome) {
    case MqTransfer::ownerDied:
        return writeFailure(reply, replyLength, kLockFailure, name, kOwnerDied, MqStatus::abandoned);
    case MqTransfer::corrupt:
        return writeFailure(reply, replyLength, prefix, name, kCorrupt);
    case MqTransfer::reshaped:
        return writeFailure(reply, replyLength, prefix, name, kReshaped, MqStatus::changed);
    case MqTransfer::done:
    case MqTransfer::notReady:
    case MqTransfer::busy:
    case MqTransfer::failed:
        break;
    }
    return writeFailure(reply, replyLength, kLockFailure, name, kMutexFailure);
}

// The block of the application server registered for the channel's queues,
// once the call holds the channel's file; nullptr when none is (*pid 0).
MqServerBlock *registeredServer(const MqChannel &channel, pid_t *pid)
{
    *pid = 0;
    if (channel.file == nullptr || channel.file->record == nullptr)
        return nullptr;
    MqServerBlock *block = mqServerBlockOf(*channel.file);
    *pid = mqServerOf(*block, channel.pair.request, channel.pair.response);
    return *pid != 0 ? block : nullptr;
}

// At the end of a slice, what no try of the step can meet: the queue made
// anew, removed or no longer trusted; a dead process holding its mutex or
// the other queue's, with nothing to take (no try met it) or the server
// dead inside the other queue while the call waits on this one; the server
// registered for the queues gone. MqStatus::done when none of them.
MqStatus judgedAtSliceEnd(MqChannel *channel, MqQueueRole role, const Direction &direction, char *reply,
                          uint32_t *replyLength)
{
    const char *name = nameOf(channel, role);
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
    const MqQueueRole other = role == MqQueueRole::request ? MqQueueRole::response : MqQueueRole::request;
    for (const MqQueueRole each : {role, other}) {
        const MqSegment &queue = each == MqQueueRole::request ? *channel->request : *channel->response;
        if (const pid_t dead = mqAbandonedBy(queue.mutex))
            return writeAbandoned(reply, replyLength, nameOf(channel, each), dead);
    }
    pid_t server = 0;
    if (MqServerBlock *block = registeredServer(*channel, &server)) {
        if (mqThreadGone(server)) {
            // Later calls look at the queues in short sleeps again, and a
            // server started on them registers anew.
            mqForgetServer(block, server);
            char description[160];
            std::snprintf(description, sizeof description,
                          "the application server registered for the channel's queues (process %d) no longer exists",
                          static_cast<int>(server));
            return writeFailure(reply, replyLength, direction.failurePrefix, name, description, MqStatus::serverGone);
        }
    }
    return MqStatus::done;
}

// Runs attempt (one try under the mutex) until it is done, watching for a
// while, and otherwise gives waiting with the time to sleep. At the end of
// each slice it looks at what no try can meet (judgedAtSliceEnd). A reply
// awaited from a server registered in the channel's file is slept for on the
// word it bumps after each send, read before the queue is looked at.
template <typename Attempt>
MqStatus step(MqChannel *channel, MqQueueRole role, Direction direction, MqWait *wait, char *reply,
              uint32_t *replyLength, Attempt attempt)
{
    const MqSegment &queue = role == MqQueueRole::request ? *channel->request : *channel->response;
    pid_t server = 0;
    MqServerBlock *wakes = role == MqQueueRole::response && direction.awaited == Awaited::message
                               ? registeredServer(*channel, &server)
                               : nullptr;
    const uint32_t seen = wakes != nullptr ? mqRepliesSeen(*wakes) : 0;
    int64_t now = mqNowNs();
    if (!wait->started) {
        wait->started = true;
        wait->startNs = now;
        wait->watchUntilNs = now + (direction.recent != nullptr ? direction.recent->watchNs() : 0);
        wait->sliceEndNs = now + kMqSliceNs;
    }
    retryWakes(channel);
    bool busy = false;
    for (;;) {
        // What the count shows missing is not tried for under the mutex.
        const MqTransfer outcome = readyFor(queue, direction.awaited) ? attempt() : MqTransfer::notReady;
        switch (outcome) {
        case MqTransfer::done:
            if (direction.recent != nullptr && now > wait->startNs)
                direction.recent->add(now - wait->startNs);
            return MqStatus::done;
        case MqTransfer::notReady:
            busy = false;
            break;
        case MqTransfer::busy:
            busy = true;
            break;
        case MqTransfer::ownerDied:
        case MqTransfer::corrupt:
        case MqTransfer::reshaped:
        case MqTransfer::failed:
            return transferFailure(outcome, direction.failurePrefix, nameOf(channel, role), reply, replyLength);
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
        const MqStatus judged = judgedAtSliceEnd(channel, role, direction, reply, replyLength);
        if (judged != MqStatus::done)
            return judged;
    }
    wait->wakeBlock = wakes;
    wait->wakeSeen = seen;
    if (wakes != nullptr && !busy) {
        // Woken by the server's send; the sleep's end is only when the slice
        // is looked at again (and interrupts, which do not cut it short).
        wait->sleepNs = kMqMaxSleepNs;
        return MqStatus::waiting;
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
    if (owed == nullptr)
        return;
    recordOwed(owed, owed->count > 0 ? owed->count - 1 : 0);
    mqNoteReplyTaken(owed->record);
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
    channel->responseGroup = kept.response.group;
    // A response queue whose messages may be longer than the reply limit
    // fails every receive: nothing is sent, and what it holds stays there.
    if (channel->response->maxMessageSize > kMqReplyLimit)
        return writeReplyLimit(reply, replyLength, *channel);
    return MqStatus::done;
}

MqStatus mqLockChannelStep(MqChannel *channel, MqWait *wait, char *reply, uint32_t *replyLength) noexcept
{
    char why[kMqWhySize];
    const char *name = channel->kept->channel.c_str();
    MqChannelFile *file = &channel->kept->file;
    const MqAccess access = mqLockChannel(name, channel->responseMode, channel->responseGroup, file, why);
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
    if (mqOwedOnPair(*file->record, channel->pair, *channel->request, *channel->response, &owed->count, &why) ==
        MqHistory::known)
        recordOwed(owed, owed->count);
    else
        status =
            writeFailure(reply, replyLength, kChannelFailure, channel->kept->channel.c_str(), why, MqStatus::unknown);
    return checked(channel, owed, status, kOpenFailure, reply, replyLength);
}

MqStatus mqResetOwed(MqChannel *channel, char *reply, uint32_t *replyLength) noexcept
{
    MqChannelFile *file = channel->file;
    mqSetOwed(file->record, channel->pair, 0);
    channel->kept->changedHere = false;
    MqOwed owed{file->record, channel->pair, 0};
    return checked(channel, &owed, MqStatus::done, kOpenFailure, reply, replyLength);
}

MqStatus mqSendStep(MqChannel *channel, const char *request, uint32_t requestLength, MqWait *wait, char *reply,
                    uint32_t *replyLength, MqOwed *owed) noexcept
{
    const MqSegment &queue = *channel->request;
    // A request longer than the queue's maximum fails before any wait, so
    // nothing is queued.
    if (requestLength > queue.maxMessageSize)
        return writeTooLarge(reply, replyLength, kSendFailure, channel->requestName,
                             "the request of %llu bytes is longer than the queue's maximum message size of %llu bytes",
                             requestLength, queue.maxMessageSize);
    // What kept the response queue from being marked, when that failed.
    MqTransfer responseFault = MqTransfer::done;
    MqStatus status = step(channel, MqQueueRole::request, Direction{Awaited::room, kSendFailure, &recentSends}, wait,
                           reply, replyLength, [&] {
                               bool deferred = false;
                               const uint32_t before = owed != nullptr ? owed->count : 0;
                               // The count and the queue change with no handler between.
                               MqSignalsHeld held;
                               // Before a reply can be on its way to the response queue,
                               // the queue shows that one may be (call/owed.h).
                               if (owed != nullptr) {
                                   const MqTransfer marked = mqMarkReplyComing(*channel->response);
                                   if (marked != MqTransfer::done) {
                                       responseFault = marked;
                                       return marked == MqTransfer::busy ? marked : MqTransfer::failed;
                                   }
                               }
                               recordOwed(owed, before + 1);
                               const MqTransfer outcome = mqPut(queue, request, requestLength, &deferred);
                               if (outcome != MqTransfer::done)
                                   recordOwed(owed, before);
                               channel->requestWakeDeferred |= deferred;
                               return outcome;
                           });
    if (status != MqStatus::done && status != MqStatus::waiting && responseFault != MqTransfer::done &&
        responseFault != MqTransfer::busy)
        status = transferFailure(responseFault, kReceiveFailure, channel->responseName, reply, replyLength);
    return checked(channel, owed, status, kSendFailure, reply, replyLength);
}

MqStatus mqReceiveStep(MqChannel *channel, MqWait *wait, char *reply, uint32_t *replyLength, MqOwed *owed) noexcept
{
    const MqSegment &queue = *channel->response;
    // A queue whose messages may be longer than the reply limit is refused
    // before any message is taken.
    if (queue.maxMessageSize > kMqReplyLimit)
        return writeReplyLimit(reply, replyLength, *channel);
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
                       uint32_t *replyLength, MqOwed *owed, MqEmpty empty) noexcept
{
    const bool ofRequests = role == MqQueueRole::request;
    const MqSegment &queue = ofRequests ? *channel->request : *channel->response;
    bool &deferredWake = ofRequests ? channel->requestWakeDeferred : channel->responseWakeDeferred;
    *taken = 0;
    // An empty queue may be left alone: what comes after this look is no
    // more the caller's than what came before it. But not one whose mutex a
    // dead process holds: nothing can ever be taken from it, nor put on it.
    if (empty == MqEmpty::leftAlone && mqMessagesWaiting(queue) == 0) {
        MqStatus status = MqStatus::done;
        if (const pid_t dead = mqAbandonedBy(queue.mutex))
            status = writeAbandoned(reply, replyLength, nameOf(channel, role), dead);
        return checked(channel, owed, status, kReceiveFailure, reply, replyLength);
    }
    const Awaited awaited = empty == MqEmpty::tried ? Awaited::mutex : Awaited::message;
    const MqStatus status =
        step(channel, role, Direction{awaited, kReceiveFailure, &recentReceives}, wait, reply, replyLength, [&] {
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
