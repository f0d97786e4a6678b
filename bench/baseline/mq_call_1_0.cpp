// Version 1.0's mq_queues.cpp and mq_call.cpp, unchanged but for the
// namespace (and one helper both had, kept once): the baseline that bench/roundtrip.sh measures the round trip
// against.
#include "mq_call_1_0.h"

#include <cstring>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace v1_0 {

// Waits are cut into slices this long so that a pending interrupt is seen
// without the round trip ever busy-looping.
constexpr long kMqWaitSliceMs = 100;

// The handle on the queue that `name` denotes now. A handle kept from an
// earlier call is used only while the name still denotes the same object, so
// a server that re-creates its queues is found at the next call. Throws the
// library's interprocess_exception when the queue cannot be opened; gives
// nullptr when interruptPending was set while it waited for a queue whose
// creator has not finished setting it up.
boost::interprocess::message_queue *mqOpenQueue(const char *name, const volatile std::sig_atomic_t *interruptPending);

// Drops the handle on `name`, if any: after a queue error the next call opens
// the queue afresh.
void mqForgetQueue(const char *name) noexcept;

namespace bip = boost::interprocess;

namespace {

// What a name denotes at the moment.
struct QueueObject {
    bool exists;
    bool settled; // safe to hand to the library's open_only
    dev_t device;
    ino_t inode;
    timespec changed;
};

bool sameObject(const QueueObject &a, const QueueObject &b)
{
    return a.device == b.device && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
}

// The library's open_only spins, with no end and no way to interrupt it, on a
// queue whose creator has not finished setting it up: an object still empty,
// or whose first word (the library's segment state) is still 0, uninitialised,
// or 1, initialising. A creator that died halfway leaves it so for good.
bool settled(int fd, off_t size)
{
    if (size < static_cast<off_t>(sizeof(uint32_t)))
        return size != 0;
    void *header = mmap(nullptr, sizeof(uint32_t), PROT_READ, MAP_SHARED, fd, 0);
    if (header == MAP_FAILED)
        return true; // the library reports what is wrong
    const bool done = __atomic_load_n(static_cast<const uint32_t *>(header), __ATOMIC_ACQUIRE) > 1;
    munmap(header, sizeof(uint32_t));
    return done;
}

// What the name denotes; whether it is settled is read only for an object
// other than `known`, since a queue once set up stays so.
QueueObject lookUp(const char *name, const QueueObject *known)
{
    QueueObject object{};
    const std::string path = std::string("/") + name;
    const int fd = shm_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return object; // missing or refused: the library reports it
    struct stat status;
    if (fstat(fd, &status) == 0) {
        object.exists = true;
        object.device = status.st_dev;
        object.inode = status.st_ino;
        object.changed = status.st_ctim;
        object.settled = (known != nullptr && sameObject(*known, object)) || settled(fd, status.st_size);
    }
    ::close(fd);
    return object;
}

struct OpenQueue {
    std::string name;
    QueueObject object;
    bip::message_queue *queue; // nullptr: a free slot
};

// A backend uses few channels; when more are open, the oldest is closed.
constexpr int kMaxOpenQueues = 16;
OpenQueue openQueues[kMaxOpenQueues];
int nextVictim = 0;

OpenQueue *find(const char *name)
{
    for (OpenQueue &open : openQueues)
        if (open.queue != nullptr && open.name == name)
            return &open;
    return nullptr;
}

void closeHandle(OpenQueue *open)
{
    delete open->queue; // unmaps; leaves the queue and its messages in place
    open->queue = nullptr;
}

OpenQueue *freeSlot()
{
    for (OpenQueue &open : openQueues)
        if (open.queue == nullptr)
            return &open;
    OpenQueue *victim = &openQueues[nextVictim];
    nextVictim = (nextVictim + 1) % kMaxOpenQueues;
    closeHandle(victim);
    return victim;
}

bool interruptRequested(const volatile std::sig_atomic_t *interruptPending)
{
    return interruptPending != nullptr && *interruptPending != 0;
}

} // namespace

bip::message_queue *mqOpenQueue(const char *name, const volatile std::sig_atomic_t *interruptPending)
{
    constexpr long kPollMs = 5;
    const timespec poll = {0, kPollMs * 1000000L};
    OpenQueue *open = find(name);
    const QueueObject *known = open != nullptr ? &open->object : nullptr;
    QueueObject object = lookUp(name, known);
    for (long waited = 0; object.exists && !object.settled; waited += kPollMs) {
        if (waited >= kMqWaitSliceMs && interruptRequested(interruptPending))
            return nullptr;
        nanosleep(&poll, nullptr);
        object = lookUp(name, known);
    }

    if (open != nullptr) {
        if (object.exists && sameObject(open->object, object))
            return open->queue;
        closeHandle(open);
    }
    // Looked up before the library opens it: should the name be re-created in
    // between, the identity kept is the older one and the next call reopens.
    bip::message_queue *queue = new bip::message_queue(bip::open_only, name);
    open = freeSlot();
    open->name = name;
    open->object = object;
    open->queue = queue;
    return queue;
}

void mqForgetQueue(const char *name) noexcept
{
    if (OpenQueue *open = find(name))
        closeHandle(open);
}

namespace {

constexpr const char *kOpenFailure = "zorovudi failure to open message_queue '";
constexpr const char *kSendFailure = "zorovudi failure to send message_queue '";
constexpr const char *kReceiveFailure = "zorovudi failure to receive message_queue '";
constexpr const char *kUnknownFailure = "zorovudi unknown failure";
constexpr const char *kUnknownReceiveFailure = "zorovudi unknown failure to receive message_queue '";
constexpr const char *kNameSeparator = "' ";

boost::posix_time::ptime sliceDeadline()
{
    // The library compares against UTC; a local-time deadline would expire
    // at once or late.
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(kMqWaitSliceMs);
}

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
    if (name != nullptr) {
        appendPiece(reply, name);
    }
    if (description != nullptr) {
        appendPiece(reply, kNameSeparator);
        appendPiece(reply, description);
    }
    reply[kMqReplyLimit - 1] = '\0';
    *replyLength = static_cast<uint32_t>(std::strlen(reply));
}

// Exceptions other than queue errors go to the caller's catch-all.
MqStatus sendOnOpenQueue(bip::message_queue &queue, const char *name, const char *request, uint32_t requestLength,
                         char *reply, uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending)
{
    try {
        // A request longer than the queue's maximum throws here before any
        // wait, so nothing is queued.
        while (!queue.timed_send(request, requestLength, 0, sliceDeadline())) {
            if (interruptRequested(interruptPending)) {
                return MqStatus::interrupted;
            }
        }
        return MqStatus::replied;
    } catch (const bip::interprocess_exception &e) {
        writeFailure(reply, replyLength, kSendFailure, name, e.what());
        return MqStatus::failed;
    }
}

MqStatus receiveOnOpenQueue(bip::message_queue &queue, const char *name, char *reply, uint32_t *replyLength,
                            const volatile std::sig_atomic_t *interruptPending)
{
    try {
        bip::message_queue::size_type received = 0;
        unsigned int priority = 0;
        // Stating kMqReplyLimit as the buffer size makes the library refuse a
        // queue with a larger maximum before it takes any message.
        while (!queue.timed_receive(reply, kMqReplyLimit, received, priority, sliceDeadline())) {
            if (interruptRequested(interruptPending)) {
                return MqStatus::interrupted;
            }
        }
        *replyLength = static_cast<uint32_t>(received);
        return MqStatus::replied;
    } catch (const bip::interprocess_exception &e) {
        writeFailure(reply, replyLength, kReceiveFailure, name, e.what());
        return MqStatus::failed;
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownReceiveFailure, name);
        return MqStatus::failed;
    }
}

// Runs a step on the queue that `name` denotes, whose handle is kept from
// call to call; a failed step drops the handle, so the next call opens afresh.
template <typename Step>
MqStatus onQueue(const char *name, char *reply, uint32_t *replyLength,
                 const volatile std::sig_atomic_t *interruptPending, Step step)
{
    try {
        bip::message_queue *queue = mqOpenQueue(name, interruptPending);
        if (queue == nullptr) {
            return MqStatus::interrupted;
        }
        const MqStatus status = step(*queue);
        if (status == MqStatus::failed) {
            mqForgetQueue(name);
        }
        return status;
    } catch (const bip::interprocess_exception &e) {
        writeFailure(reply, replyLength, kOpenFailure, name, e.what());
        return MqStatus::failed;
    }
}

} // namespace

MqStatus mqSend(const char *channel, const char *request, uint32_t requestLength, char *reply, uint32_t *replyLength,
                const volatile std::sig_atomic_t *interruptPending) noexcept
{
    try {
        const std::string name = requestQueueName(channel);
        return onQueue(name.c_str(), reply, replyLength, interruptPending, [&](bip::message_queue &queue) {
            return sendOnOpenQueue(queue, name.c_str(), request, requestLength, reply, replyLength, interruptPending);
        });
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownFailure);
        return MqStatus::failed;
    }
}

MqStatus mqReceive(const char *channel, char *reply, uint32_t *replyLength,
                   const volatile std::sig_atomic_t *interruptPending) noexcept
{
    try {
        const std::string name = responseQueueName(channel);
        return onQueue(name.c_str(), reply, replyLength, interruptPending, [&](bip::message_queue &queue) {
            return receiveOnOpenQueue(queue, name.c_str(), reply, replyLength, interruptPending);
        });
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownFailure);
        return MqStatus::failed;
    }
}

bool mqCall(const char *channel, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept
{
    if (mqSend(channel, request, requestLength, reply, replyLength, nullptr) != MqStatus::replied) {
        return false;
    }
    return mqReceive(channel, reply, replyLength, nullptr) == MqStatus::replied;
}

} // namespace v1_0
