// An application server for the tests of calls after commit: answers each
// request with its first segment, like the reference server's --reply
// segment1, and records every request it takes (segments 1 and 2 and the
// time it took it) in a log, so that a test counts the deliveries of each
// request. For the faults a test makes on purpose:
//   --hold KEY  the first request whose first segment is KEY is answered
//               only on SIGUSR1; the server takes nothing else meanwhile
//   --late KEY  the first request whose first segment is KEY is answered
//               only once the next request has come (after its caller gave
//               up), just before that one's reply; may be given again
//   --delay-ms N  every reply waits N ms
//   call_recorder --channel NAME --log PATH [--hold KEY] [--late KEY] [--delay-ms N]
// It makes both queues (mode 0600) and removes them when SIGTERM or SIGINT
// ends it.
#include <signal.h>
#include <sys/time.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "call/names.h"
#include "call/request.h"

namespace bip = boost::interprocess;

namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t released = 0;

void onStop(int)
{
    stopRequested = 1;
}

void onRelease(int)
{
    released = 1;
}

boost::posix_time::ptime slice()
{
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(20);
}

long long nowUs()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec;
}

struct Remover {
    std::string name;
    ~Remover() { bip::message_queue::remove(name.c_str()); }
};

bool send(bip::message_queue &queue, const std::string &reply)
{
    while (!queue.timed_send(reply.data(), reply.size(), 0, slice()))
        if (stopRequested)
            return false;
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: call_recorder --channel NAME --log PATH [--hold KEY] [--late KEY] [--delay-ms N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string channel, logPath, hold;
    std::set<std::string> late;
    bool haveChannel = false, haveHold = false;
    long delayMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--channel")
            channel = argv[i + 1], haveChannel = true;
        else if (option == "--log")
            logPath = argv[i + 1];
        else if (option == "--hold")
            hold = argv[i + 1], haveHold = true;
        else if (option == "--late")
            late.insert(argv[i + 1]);
        else if (option == "--delay-ms")
            delayMs = std::atol(argv[i + 1]);
        else
            return usage();
    }
    if (!haveChannel || logPath.empty() || argc % 2 == 0)
        return usage();
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = onRelease;
    sigaction(SIGUSR1, &action, nullptr);

    FILE *log = std::fopen(logPath.c_str(), "a");
    if (log == nullptr) {
        std::perror(logPath.c_str());
        return 1;
    }
    const std::string requestName = requestQueueName(channel.c_str());
    const std::string responseName = responseQueueName(channel.c_str());
    bip::message_queue::remove(requestName.c_str());
    bip::message_queue::remove(responseName.c_str());
    const bip::permissions perm(0600);
    std::unique_ptr<bip::message_queue> requests, responses;
    try {
        requests = std::make_unique<bip::message_queue>(bip::create_only, requestName.c_str(), 64, kMqReplyLimit, perm);
        responses =
            std::make_unique<bip::message_queue>(bip::create_only, responseName.c_str(), 64, kMqReplyLimit, perm);
    } catch (const bip::interprocess_exception &e) {
        std::fprintf(stderr, "call_recorder: %s\n", e.what());
        return 1;
    }
    Remover removeRequests{requestName}, removeResponses{responseName};
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<char> buffer(kMqReplyLimit);
    std::string lateReply;
    bool lateOwed = false;
    while (!stopRequested) {
        bip::message_queue::size_type size = 0;
        unsigned int priority = 0;
        if (!requests->timed_receive(buffer.data(), buffer.size(), size, priority, slice()))
            continue;
        CallRequestView request;
        std::string first, second;
        if (decodeCallRequest(buffer.data(), size, &request)) {
            first.assign(request.segments[0].data, request.segments[0].length);
            second.assign(request.segments[1].data, request.segments[1].length);
        }
        std::fprintf(log, "%s\t%s\t%lld\n", first.c_str(), second.c_str(), nowUs());
        std::fflush(log);
        if (lateOwed) {
            // The caller that waited for it gave up; the next call takes it
            // as owed before its own.
            if (!send(*responses, lateReply))
                break;
            lateOwed = false;
        }
        if (late.erase(first) == 1) {
            lateReply = first;
            lateOwed = true;
            continue;
        }
        if (haveHold && first == hold) {
            haveHold = false;
            while (!released && !stopRequested)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (!send(*responses, first))
            break;
    }
    std::fclose(log);
    return 0;
}
