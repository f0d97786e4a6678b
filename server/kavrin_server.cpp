// Reference application server for kavrin_call: creates a channel's request
// and response queues, answers each CallRequest with one reply, and removes
// both queues when it leaves. Not loaded into PostgreSQL.
//
// The queues' internal mutex is a plain process-shared pthread mutex: if a
// process is killed while it holds it, the queue stays locked for everybody.
// Restart the server (it removes stale queues of its channel first).
// --hold-lock and --die-holding make that fault on purpose, for tests.

#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "call/identity.h"
#include "call/names.h"
#include "call/request.h"
#include "queue/segment.h"
#include "channel_link.h"
#include "server_options.h"
#include "server_reply.h"

namespace bip = boost::interprocess;

namespace {

// No wait lasts longer than this, so SIGINT and SIGTERM end the server
// promptly; a message that arrives mid-slice is taken at once.
constexpr long kPollSliceMs = 100;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

void installHandler(int signal, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void installStopHandlers()
{
    installHandler(SIGINT, requestStop);
    installHandler(SIGTERM, requestStop);
}

boost::posix_time::ptime sliceDeadline()
{
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(kPollSliceMs);
}

// Removes a queue that this server created, however run() is left.
struct QueueRemover {
    std::string name;
    ~QueueRemover()
    {
        if (!name.empty())
            bip::message_queue::remove(name.c_str());
    }
};

void sleepUnlessStopped(unsigned long milliseconds)
{
    while (milliseconds > 0 && !stopRequested) {
        const unsigned long slice = milliseconds < kPollSliceMs ? milliseconds : kPollSliceMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        milliseconds -= slice;
    }
}

// False when a stop was requested before the reply could be queued.
bool sendUnlessStopped(const ServerOptions &options, bip::message_queue &queue, const std::string &reply)
{
    if (options.blocking) {
        queue.send(reply.data(), reply.size(), 0);
        return true;
    }
    while (!queue.timed_send(reply.data(), reply.size(), 0, sliceDeadline())) {
        if (stopRequested) {
            return false;
        }
    }
    return true;
}

// With --count the server must not remove the response queue before the last
// caller has opened it and taken its reply.
void waitUntilRepliesTaken(const bip::message_queue &queue)
{
    while (queue.get_num_msg() != 0 && !stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void logRequest(unsigned long number, size_t size, const CallRequestView &request, const std::string &outcome)
{
    std::fprintf(stderr, "kavrin_server: request %lu: %zu bytes, segments %u %u %u %u, integers %d %d, %s\n", number,
                 size, request.segments[0].length, request.segments[1].length, request.segments[2].length,
                 request.segments[3].length, request.integer1, request.integer2, outcome.c_str());
}

// Every request is answered exactly once, a caller waits for its reply and
// the next call on the channel would take a missing one's place: one that
// cannot be answered as asked gets an error text as its reply instead, cut to
// what the response queue holds.
std::string errorReply(const ServerOptions &options, const std::string &text)
{
    const std::string reply = "kavrin_server error: " + text;
    return reply.substr(0, options.replySize);
}

// A line on stdout for the tests, which read it as it comes.
void announce(const char *what, unsigned long number)
{
    std::printf("%s %lu\n", what, number);
    std::fflush(stdout);
}

// With --hold: the number the file holds now (0 while it holds none).
unsigned long releasedThrough(const std::string &file)
{
    std::ifstream in(file);
    unsigned long through = 0;
    if (!(in >> through))
        return 0;
    return through;
}

// With --hold: until the file lets the reply to request number go.
void holdUntilReleased(const std::string &file, unsigned long number)
{
    while (releasedThrough(file) < number && !stopRequested)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void handleRequest(const ServerOptions &options, const ReplySource &source, bip::message_queue &responseQueue,
                   ChannelLink *link, unsigned long number, const char *record, size_t size)
{
    const bool held = !options.holdFile.empty();
    if (held)
        announce("took", number);
    CallRequestView request;
    std::string reply;
    std::string outcome;
    if (!decodeCallRequest(record, size, &request)) {
        std::fprintf(stderr, "kavrin_server: request %lu: malformed, %zu bytes whose lengths do not add up\n", number,
                     size);
        reply = errorReply(options, "malformed request of " + std::to_string(size) + " bytes");
        outcome = "answered with an error";
    } else if (!buildReply(source, record, size, request, &reply)) {
        if (options.verbose)
            logRequest(number, size, request, "not answered (silent)");
        return;
    } else if (reply.size() > options.replySize) {
        std::fprintf(stderr,
                     "kavrin_server: request %lu: reply of %zu bytes exceeds the response queue's "
                     "maximum of %zu; answered with an error\n",
                     number, reply.size(), options.replySize);
        reply = errorReply(options, "the reply of " + std::to_string(reply.size()) +
                                        " bytes is longer than the response queue's maximum of " +
                                        std::to_string(options.replySize) + " bytes");
        outcome = "answered with an error";
    }
    sleepUnlessStopped(options.delayMs);
    if (held)
        holdUntilReleased(options.holdFile, number);
    if (stopRequested || !sendUnlessStopped(options, responseQueue, reply)) {
        return;
    }
    if (link != nullptr)
        link->replied();
    if (held)
        announce("replied", number);
    if (options.verbose && outcome.empty())
        logRequest(number, size, request, "replied " + std::to_string(reply.size()) + " bytes");
}

// Takes the queue's mutex through a mapping of its own, as the library would
// inside a send or receive, then keeps it until stopped or dies holding it.
// Returns only after a stop, with the mutex let go.
void lockFault(const ServerOptions &options, const std::string &name)
{
    bip::shared_memory_object object(bip::open_only, name.c_str(), bip::read_write);
    bip::mapped_region region(object, bip::read_write);
    MqSegment segment;
    if (mqCheckLayout(static_cast<char *>(region.get_address()), region.get_size(), &segment) != MqLayout::ok) {
        std::fprintf(stderr, "kavrin_server: %s is not a queue of this layout\n", name.c_str());
        return;
    }
    pthread_mutex_lock(segment.mutex);
    std::fprintf(stderr, "kavrin_server: holding the mutex of %s\n", name.c_str());
    if (options.lockFault == LockFault::die) {
        raise(SIGKILL);
    }
    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
    }
    pthread_mutex_unlock(segment.mutex);
}

// nullptr, with the reason on stderr, when the queue cannot be opened.
std::unique_ptr<bip::message_queue> openQueue(const std::string &name)
{
    try {
        return std::make_unique<bip::message_queue>(bip::open_only, name.c_str());
    } catch (const bip::interprocess_exception &e) {
        std::fprintf(stderr, "kavrin_server: cannot open message_queue '%s': %s\n", name.c_str(), e.what());
        return nullptr;
    }
}

// nullptr, with the reason on stderr, when the queue cannot be created.
std::unique_ptr<bip::message_queue> createQueue(const std::string &name, size_t maxMessages, size_t maxMessageSize,
                                                const bip::permissions &perm)
{
    try {
        return std::make_unique<bip::message_queue>(bip::create_only, name.c_str(), maxMessages, maxMessageSize, perm);
    } catch (const bip::interprocess_exception &e) {
        std::fprintf(stderr, "kavrin_server: cannot create message_queue '%s': %s\n", name.c_str(), e.what());
        return nullptr;
    }
}

int run(const ServerOptions &options)
{
    ReplySource source;
    std::string error;
    if (!loadReplySource(options, &source, &error)) {
        std::fprintf(stderr, "kavrin_server: %s\n", error.c_str());
        return 1;
    }
    const std::string requestName = requestQueueName(options.channel.c_str());
    const std::string responseName = responseQueueName(options.channel.c_str());
    const bip::permissions perm(options.perm);

    std::unique_ptr<bip::message_queue> requestQueue;
    std::unique_ptr<bip::message_queue> responseQueue;
    QueueRemover removeRequestQueue;
    QueueRemover removeResponseQueue;
    if (options.reopen) {
        requestQueue = openQueue(requestName);
        responseQueue = requestQueue ? openQueue(responseName) : nullptr;
        if (!responseQueue) {
            return 1;
        }
    } else {
        // A crashed earlier server may have left queues of this name behind,
        // possibly with a locked mutex or a different geometry.
        bip::message_queue::remove(requestName.c_str());
        bip::message_queue::remove(responseName.c_str());
        requestQueue = createQueue(requestName, options.maxMessages, options.requestSize, perm);
        if (!requestQueue) {
            return 1;
        }
        removeRequestQueue.name = requestName;
        responseQueue = createQueue(responseName, options.maxMessages, options.replySize, perm);
        if (!responseQueue) {
            return 1;
        }
        removeResponseQueue.name = responseName;
    }

    // The queues as the calls tell them apart, for the registration in the
    // channel's file.
    std::unique_ptr<ChannelLink> link;
    MqObjectStat request;
    MqObjectStat response;
    if (!options.noWake && mqStatObject(requestName.c_str(), &request) && mqStatObject(responseName.c_str(), &response))
        link = std::make_unique<ChannelLink>(options.channel, request.identity, response.identity, options.perm);

    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<char> buffer(options.requestSize);
    unsigned long handled = 0;
    while (!stopRequested && (options.count == 0 || handled < options.count)) {
        bip::message_queue::size_type received = 0;
        unsigned int priority = 0;
        if (options.blocking) {
            requestQueue->receive(buffer.data(), buffer.size(), received, priority);
        } else if (!requestQueue->timed_receive(buffer.data(), buffer.size(), received, priority, sliceDeadline())) {
            if (link)
                link->refresh();
            continue;
        }
        ++handled;
        if (options.lockFault != LockFault::none) {
            lockFault(options, options.lockFaultOnRequestQueue ? requestName : responseName);
            return 0;
        }
        if (handled <= options.dropFirst) {
            if (options.verbose)
                std::fprintf(stderr, "kavrin_server: request %lu: dropped\n", handled);
            continue;
        }
        handleRequest(options, source, *responseQueue, link.get(), handled, buffer.data(), received);
    }
    if (options.count != 0 && handled == options.count) {
        waitUntilRepliesTaken(*responseQueue);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ServerOptions options;
    bool help = false;
    std::string error;
    if (!parseServerOptions(argc, argv, &options, &help, &error)) {
        std::fprintf(stderr, "kavrin_server: %s\n", error.c_str());
        printServerUsage(stderr);
        return 2;
    }
    if (help) {
        printServerUsage(stdout);
        return 0;
    }
    if (!options.blocking) {
        installStopHandlers();
    }

    try {
        return run(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kavrin_server: %s\n", e.what());
        return 1;
    }
}
