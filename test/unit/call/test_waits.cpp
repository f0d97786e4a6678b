// The call's waits on a queue: a peer blocked in the library is woken by the
// steps, a waiting call sleeps in short pieces and is never counted among the
// blocked, a live mutex holder keeps it waiting, a dead one fails it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "call/steps.h"
#include "queue/clock.h"
#include "queue/lock.h"
#include "queue/transfer.h"
#include "../queue/queue_fixture.h"

namespace {

constexpr size_t kReplyBufferSize = 1048576;

class MqCallWaitTest : public MqQueueTest {};

// Steps a call until it is no longer waiting, sleeping as it asks.
template <typename Step>
MqStatus untilDone(Step step)
{
    MqWait wait;
    mqStartWait(&wait);
    MqStatus status;
    while ((status = step(&wait)) == MqStatus::waiting)
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait.sleepNs));
    return status;
}

// A channel's queues opened as kavrin_call opens them.
struct OpenChannel {
    explicit OpenChannel(const std::string &channel)
    {
        EXPECT_TRUE(mqNameChannel(channel.c_str(), &queues, reply.data(), &replyLength));
        EXPECT_EQ(mqOpenChannel(&queues, reply.data(), &replyLength), MqStatus::done);
    }
    std::vector<char> reply = std::vector<char>(kReplyBufferSize);
    uint32_t replyLength = 0;
    MqChannel queues;

    MqStatus send(const std::string &bytes)
    {
        return untilDone([&](MqWait *wait) {
            return mqSendStep(&queues, bytes.data(), static_cast<uint32_t>(bytes.size()), wait, reply.data(),
                              &replyLength);
        });
    }
    MqStatus receive()
    {
        return untilDone([&](MqWait *wait) { return mqReceiveStep(&queues, wait, reply.data(), &replyLength); });
    }
    std::string text() const { return std::string(reply.data(), replyLength); }
};

// A peer waiting in the library sleeps on the queue's condition variable
// until it is woken or its deadline passes: the module's put and take must
// wake it, long before a deadline of three seconds.
TEST_F(MqCallWaitTest, APeerBlockedInTheLibraryIsWokenByTheModule)
{
    auto requests = make("request" + name("wake"), 1, 64);
    auto replies = make("response" + name("wake"), 1, 64);
    OpenChannel channel(name("wake"));
    const auto inThreeSeconds = [] {
        return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(3);
    };
    const auto secondsSince = [](int64_t start) { return (mqNowNs() - start) / 1e9; };

    std::string received;
    double receiverWaited = 0;
    std::thread receiver([&] {
        char buffer[64];
        bip::message_queue::size_type length = 0;
        unsigned int priority = 0;
        const int64_t start = mqNowNs();
        if (requests->timed_receive(buffer, sizeof buffer, length, priority, inThreeSeconds()))
            received.assign(buffer, length);
        receiverWaited = secondsSince(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // blocked in the library by now
    ASSERT_EQ(channel.send("ping"), MqStatus::done);
    receiver.join();
    EXPECT_EQ(received, "ping");
    EXPECT_LT(receiverWaited, 1.0);

    libraryPut(*replies, Message{"first", 0});
    bool sent = false;
    double senderWaited = 0;
    std::thread sender([&] { // waits: the queue holds one message
        const int64_t start = mqNowNs();
        sent = replies->timed_send("second", 6, 0, inThreeSeconds());
        senderWaited = secondsSince(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(channel.receive(), MqStatus::replied);
    sender.join();
    EXPECT_EQ(channel.text(), "first");
    EXPECT_TRUE(sent);
    EXPECT_LT(senderWaited, 1.0);
    EXPECT_EQ(libraryTake(*replies).bytes, "second");
    EXPECT_FALSE(channel.queues.requestWakeDeferred || channel.queues.responseWakeDeferred);
}

// Nothing the module does counts it among a queue's blocked senders or
// receivers, and a wait asks for sleeps, never longer than a millisecond,
// that grow with the wait: a reply that comes is seen soon after.
TEST_F(MqCallWaitTest, AWaitingCallSleepsInShortPiecesAndIsNeverCountedAsBlocked)
{
    auto requests = make("request" + name("sleeps"), 1, 64);
    auto replies = make("response" + name("sleeps"), 1, 64);
    OpenChannel channel(name("sleeps"));
    MqWait wait;
    mqStartWait(&wait);
    int64_t longest = 0;
    const int64_t start = mqNowNs();
    while (mqNowNs() - start < 50 * 1000000) {
        ASSERT_EQ(mqReceiveStep(&channel.queues, &wait, channel.reply.data(), &channel.replyLength), MqStatus::waiting);
        EXPECT_GT(wait.sleepNs, 0);
        EXPECT_LE(wait.sleepNs, kMqMaxSleepNs);
        EXPECT_GE(wait.sleepNs, longest) << "sleeps grow with the wait";
        longest = wait.sleepNs;
        EXPECT_EQ(channel.queues.response->header->m_blocked_receivers, 0u);
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait.sleepNs));
    }
    EXPECT_EQ(longest, kMqMaxSleepNs);
    libraryPut(*replies, Message{"late", 0});
    EXPECT_EQ(mqReceiveStep(&channel.queues, &wait, channel.reply.data(), &channel.replyLength), MqStatus::replied);
    EXPECT_EQ(channel.text(), "late");
}

// A live holder: the call waits for it and goes on once it lets go. The
// holder is another thread of this process.
TEST_F(MqCallWaitTest, ALiveHolderKeepsTheCallWaitingUntilItLetsGo)
{
    auto requests = make("request" + name("live"), 4, 64);
    auto replies = make("response" + name("live"), 4, 64);
    Mapped mapped("request" + name("live"));
    ASSERT_EQ(mapped.layout, MqLayout::ok);
    OpenChannel channel(name("live"));

    pthread_mutex_lock(mapped.segment.mutex);
    bool wakeDeferred = false;
    EXPECT_EQ(mqPut(mapped.segment, "x", 1, &wakeDeferred), MqTransfer::busy);
    MqWait wait;
    mqStartWait(&wait);
    const int64_t start = mqNowNs();
    while (mqNowNs() - start < 250 * 1000000) { // past two slices: the holder lives
        ASSERT_EQ(mqSendStep(&channel.queues, "x", 1, &wait, channel.reply.data(), &channel.replyLength),
                  MqStatus::waiting);
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait.sleepNs));
    }
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_mutex_unlock(mapped.segment.mutex);
    });
    holder.join();
    EXPECT_EQ(channel.send("x"), MqStatus::done);
    EXPECT_EQ(libraryTake(*requests).bytes, "x");
}

// A process that dies holding the mutex, on the queue a call sends into and
// on the one it waits on for a reply, whether its parent has reaped it or it
// is left a zombie: the call fails within a slice or two and names it.
TEST_F(MqCallWaitTest, AMutexLeftByADeadProcessFailsTheCallWithinASecond)
{
    struct Case {
        const char *what;
        bool send;
        bool reaped;
    };
    const Case cases[] = {
        {"send, holder reaped", true, true},
        {"send, holder a zombie", true, false},
        {"receive from an empty queue, holder reaped", false, true},
        {"receive from an empty queue, holder a zombie", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string channelName = name(c.send ? "dead_send" : "dead_receive") + (c.reaped ? "_r" : "_z");
        const std::string queueName = (c.send ? "request" : "response") + channelName;
        auto requests = make("request" + channelName, 4, 64);
        auto replies = make("response" + channelName, 4, 64);
        OpenChannel channel(channelName);

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Mapped mapped(queueName);
            pthread_mutex_lock(mapped.segment.mutex);
            _exit(0);
        }
        if (c.reaped)
            ASSERT_EQ(waitpid(child, nullptr, 0), child);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));

        const int64_t start = mqNowNs();
        const MqStatus status = c.send ? channel.send("x") : channel.receive();
        EXPECT_LT((mqNowNs() - start) / 1e9, 1.0);
        EXPECT_EQ(status, MqStatus::abandoned);
        EXPECT_EQ(channel.text(), "zorovudi failure to lock message_queue '" + queueName + "' held by process " +
                                      std::to_string(child) + ", which no longer exists");
        if (!c.reaped)
            waitpid(child, nullptr, 0);
    }
}

} // namespace
