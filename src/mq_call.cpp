#include "mq_call.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

namespace bip = boost::interprocess;

namespace {

// Waits are cut into slices this long so that a pending interrupt is seen
// without the round trip ever busy-looping; a message that arrives mid-slice
// wakes the wait at once.
constexpr long kMqWaitSliceMs = 100;

constexpr const char *kOpenFailure = "zorovudi failure to open message_queue '";
constexpr const char *kSendFailure = "zorovudi failure to send message_queue '";
constexpr const char *kReceiveFailure = "zorovudi failure to receive message_queue '";
constexpr const char *kUnknownFailure = "zorovudi unknown failure";
constexpr const char *kUnknownReceiveFailure = "zorovudi unknown failure to receive message_queue '";
constexpr const char *kNameSeparator = "' ";

boost::posix_time::ptime sliceDeadline() {
    // The library compares against UTC; a local-time deadline would expire
    // at once or late.
    return boost::posix_time::microsec_clock::universal_time() +
           boost::posix_time::milliseconds(kMqWaitSliceMs);
}

bool interruptRequested(const volatile std::sig_atomic_t *interruptPending) {
    return interruptPending != nullptr && *interruptPending != 0;
}

// The library's open_only spins, with no end and no way to interrupt it, on a
// queue whose creator has not finished setting it up: an object still empty,
// or whose first word (the library's segment state) is still 0, uninitialised,
// or 1, initialising. A creator that died halfway leaves it so for good.
bool queueSettled(const char *name) {
    const std::string path = std::string("/") + name;
    const int fd = shm_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return true;  // missing or refused: the library reports it
    }
    bool settled = true;
    struct stat status;
    if (fstat(fd, &status) == 0 && status.st_size == 0) {
        settled = false;
    } else if (status.st_size >= static_cast<off_t>(sizeof(uint32_t))) {
        void *header = mmap(nullptr, sizeof(uint32_t), PROT_READ, MAP_SHARED, fd, 0);
        if (header != MAP_FAILED) {
            settled = __atomic_load_n(static_cast<const uint32_t *>(header), __ATOMIC_ACQUIRE) > 1;
            munmap(header, sizeof(uint32_t));
        }
    }
    close(fd);
    return settled;
}

// Waits, a slice at a time, until the queue may be handed to the library.
bool awaitSettled(const char *name, const volatile std::sig_atomic_t *interruptPending) {
    constexpr long kPollMs = 5;
    const timespec poll = {0, kPollMs * 1000000L};
    for (long waited = 0; !queueSettled(name); waited += kPollMs) {
        if (waited >= kMqWaitSliceMs && interruptRequested(interruptPending)) {
            return false;
        }
        nanosleep(&poll, nullptr);
    }
    return true;
}

// Appends piece, cut to the room left before offset kMqReplyLimit - 1 (always
// less than kMqReplyLimit), so that even a huge channel name writes nothing
// beyond the first kMqReplyLimit bytes of the buffer.
void appendPiece(char *reply, const char *piece) {
    const size_t room = (kMqReplyLimit - 1) - std::strlen(reply);
    std::strncat(reply, piece, room);
}

// Failure text: prefix, then name if given, then "' " and description if
// given. strncpy zero-fills the rest of the first kMqReplyLimit bytes.
void writeFailure(char *reply, uint32_t *replyLength, const char *prefix, const char *name = nullptr,
                  const char *description = nullptr) {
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
MqStatus sendOnOpenQueue(bip::message_queue &queue, const char *name, const char *request,
                         uint32_t requestLength, char *reply, uint32_t *replyLength,
                         const volatile std::sig_atomic_t *interruptPending) {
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

MqStatus sendNamed(const char *name, const char *request, uint32_t requestLength, char *reply,
                   uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending) {
    if (!awaitSettled(name, interruptPending)) {
        return MqStatus::interrupted;
    }
    try {
        bip::message_queue queue(bip::open_only, name);
        return sendOnOpenQueue(queue, name, request, requestLength, reply, replyLength, interruptPending);
    } catch (const bip::interprocess_exception &e) {
        writeFailure(reply, replyLength, kOpenFailure, name, e.what());
        return MqStatus::failed;
    }
}

MqStatus receiveOnOpenQueue(bip::message_queue &queue, const char *name, char *reply,
                            uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending) {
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

MqStatus receiveNamed(const char *name, char *reply, uint32_t *replyLength,
                      const volatile std::sig_atomic_t *interruptPending) {
    if (!awaitSettled(name, interruptPending)) {
        return MqStatus::interrupted;
    }
    try {
        bip::message_queue queue(bip::open_only, name);
        return receiveOnOpenQueue(queue, name, reply, replyLength, interruptPending);
    } catch (const bip::interprocess_exception &e) {
        writeFailure(reply, replyLength, kOpenFailure, name, e.what());
        return MqStatus::failed;
    }
}

}  // namespace

MqStatus mqSend(const char *channel, const char *request, uint32_t requestLength, char *reply,
                uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending) noexcept {
    try {
        const std::string name = requestQueueName(channel);
        return sendNamed(name.c_str(), request, requestLength, reply, replyLength, interruptPending);
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownFailure);
        return MqStatus::failed;
    }
}

MqStatus mqReceive(const char *channel, char *reply, uint32_t *replyLength,
                   const volatile std::sig_atomic_t *interruptPending) noexcept {
    try {
        const std::string name = responseQueueName(channel);
        return receiveNamed(name.c_str(), reply, replyLength, interruptPending);
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownFailure);
        return MqStatus::failed;
    }
}

bool mqCall(const char *channel, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept {
    if (mqSend(channel, request, requestLength, reply, replyLength, nullptr) != MqStatus::replied) {
        return false;
    }
    return mqReceive(channel, reply, replyLength, nullptr) == MqStatus::replied;
}
