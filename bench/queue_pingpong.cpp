// Raw round trips to an application server over a channel's two queues, with
// the request that kavrin_call would send for the same arguments. Prints the
// mean microseconds of one round trip.
//   queue_pingpong --channel NAME --iterations N --mode held|mqcall|mqcall_1_0 S1 S2 S3 S4 I1 I2
// held: both queues opened once, blocking send and receive (the raw limit);
// mqcall: the call's whole sequence per round trip, as a backend runs it
// (mqCallAsBackend: queues kept open and judged each call, the channel's file
// locked, the owed count kept, woken by a cooperating server); mqcall_1_0:
// version 1.0's mqCall (bench/baseline), the library's timed waits in slices.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>

#include "call/request.h"
#include "round_trip.h"
#include "mq_call_1_0.h"
#include "call/names.h"

namespace bip = boost::interprocess;

namespace {

struct Options {
    std::string channel;
    long iterations = 0;
    std::string mode;
    std::vector<std::string> segments;
    int32_t integer1 = 0;
    int32_t integer2 = 0;
};

bool parse(int argc, char **argv, Options *out)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--channel")
            out->channel = argv[++i];
        else if (i + 1 < argc && arg == "--iterations")
            out->iterations = std::atol(argv[++i]);
        else if (i + 1 < argc && arg == "--mode")
            out->mode = argv[++i];
        else
            positional.push_back(arg);
    }
    if (positional.size() != kCallSegmentCount + 2 || out->iterations <= 0 ||
        (out->mode != "held" && out->mode != "mqcall" && out->mode != "mqcall_1_0"))
        return false;
    out->segments.assign(positional.begin(), positional.begin() + kCallSegmentCount);
    out->integer1 = std::atoi(positional[kCallSegmentCount].c_str());
    out->integer2 = std::atoi(positional[kCallSegmentCount + 1].c_str());
    return true;
}

std::vector<char> packRequest(const Options &options)
{
    CallSegment segments[kCallSegmentCount];
    for (int i = 0; i < kCallSegmentCount; ++i)
        segments[i] = CallSegment{options.segments[i].data(), static_cast<uint32_t>(options.segments[i].size())};
    std::vector<char> request(callRequestSize(segments));
    packCallRequest(request.data(), segments, options.integer1, options.integer2);
    return request;
}

// One round trip; false with a message on stderr when it failed.
class RoundTrip {
public:
    virtual ~RoundTrip() = default;
    virtual bool run(const std::vector<char> &request, char *reply, uint32_t *replyLength) = 0;
};

class HeldQueues : public RoundTrip {
public:
    explicit HeldQueues(const std::string &channel)
        : requests_(bip::open_only, requestQueueName(channel.c_str()).c_str()),
          responses_(bip::open_only, responseQueueName(channel.c_str()).c_str())
    {}

    bool run(const std::vector<char> &request, char *reply, uint32_t *replyLength) override
    {
        requests_.send(request.data(), request.size(), 0);
        bip::message_queue::size_type received = 0;
        unsigned int priority = 0;
        responses_.receive(reply, kMqReplyLimit, received, priority);
        *replyLength = static_cast<uint32_t>(received);
        return true;
    }

private:
    bip::message_queue requests_;
    bip::message_queue responses_;
};

using MqCallFunction = bool (*)(const char *, uint32_t *, const char *, uint32_t, char *) noexcept;

class ModuleCall : public RoundTrip {
public:
    ModuleCall(const std::string &channel, MqCallFunction call) : channel_(channel), call_(call) {}

    bool run(const std::vector<char> &request, char *reply, uint32_t *replyLength) override
    {
        if (call_(channel_.c_str(), replyLength, request.data(), static_cast<uint32_t>(request.size()), reply))
            return true;
        std::fprintf(stderr, "queue_pingpong: %s\n", reply);
        return false;
    }

private:
    std::string channel_;
    MqCallFunction call_;
};

int pingPong(const Options &options)
{
    const std::vector<char> request = packRequest(options);
    std::vector<char> reply(kMqReplyLimit);
    std::unique_ptr<RoundTrip> trip;
    if (options.mode == "held")
        trip = std::make_unique<HeldQueues>(options.channel);
    else
        trip = std::make_unique<ModuleCall>(options.channel, options.mode == "mqcall" ? mqCallAsBackend : v1_0::mqCall);

    uint32_t replyLength = 0;
    const long warmUp = options.iterations / 10 + 1;
    for (long i = 0; i < warmUp; ++i) {
        if (!trip->run(request, reply.data(), &replyLength))
            return 1;
    }
    if (replyLength != request.size() || std::memcmp(reply.data(), request.data(), request.size()) != 0) {
        std::fprintf(stderr, "queue_pingpong: the server did not echo the request\n");
        return 1;
    }

    const auto begin = std::chrono::steady_clock::now();
    for (long i = 0; i < options.iterations; ++i) {
        if (!trip->run(request, reply.data(), &replyLength))
            return 1;
    }
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - begin;
    std::printf("%.3f\n", elapsed.count() / static_cast<double>(options.iterations));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: queue_pingpong --channel NAME --iterations N --mode held|mqcall|mqcall_1_0 "
                             "S1 S2 S3 S4 I1 I2\n");
        return 2;
    }
    try {
        return pingPong(options);
    } catch (const bip::interprocess_exception &e) {
        std::fprintf(stderr, "queue_pingpong: %s\n", e.what());
        return 1;
    }
}
