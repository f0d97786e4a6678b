#include "mq_call.h"

#include <cstring>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include "mq_queues.h"

namespace bip = boost::interprocess;

namespace {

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

// Runs a step on the queue that `name` denotes, whose handle is kept from
// call to call; a failed step drops the handle, so the next call opens afresh.
template <typename Step>
MqStatus onQueue(const char *name, char *reply, uint32_t *replyLength,
                 const volatile std::sig_atomic_t *interruptPending, Step step) {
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

}  // namespace

MqStatus mqSend(const char *channel, const char *request, uint32_t requestLength, char *reply,
                uint32_t *replyLength, const volatile std::sig_atomic_t *interruptPending) noexcept {
    try {
        const std::string name = requestQueueName(channel);
        return onQueue(name.c_str(), reply, replyLength, interruptPending, [&](bip::message_queue &queue) {
            return sendOnOpenQueue(queue, name.c_str(), request, requestLength, reply, replyLength,
                                   interruptPending);
        });
    } catch (...) {
        writeFailure(reply, replyLength, kUnknownFailure);
        return MqStatus::failed;
    }
}

MqStatus mqReceive(const char *channel, char *reply, uint32_t *replyLength,
                   const volatile std::sig_atomic_t *interruptPending) noexcept {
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
            char *reply) noexcept {
    if (mqSend(channel, request, requestLength, reply, replyLength, nullptr) != MqStatus::replied) {
        return false;
    }
    return mqReceive(channel, reply, replyLength, nullptr) == MqStatus::replied;
}
