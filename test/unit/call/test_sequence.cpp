// The call's whole sequence as one step machine (call/sequence.h), against a
// peer thread that answers as a server does: the owed count kept in the
// channel's file, a cooperating server's word waking the call, a file
// removed between the calls of a process that keeps the channel made anew
// with the response queue's mode, and a reset that fails rather than report
// the channel emptied while a dead process holds an empty queue's mutex.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "call/sequence.h"
#include "call/server_block.h"
#include "queue/clock.h"
#include "../queue/queue_fixture.h"

namespace {

constexpr size_t kReplyBufferSize = 1048576;

class MqSequenceTest : public MqQueueTest {
protected:
    void TearDown() override
    {
        unlink(filePath().c_str());
        MqQueueTest::TearDown();
    }

    std::string channel() const { return name("seq"); }
    std::string filePath() const { return std::string(kMqShmDirectory) + kChannelFilePrefix + channel(); }

    // Runs the machine to its end as a backend does, sleeping as it asks;
    // counts the sleeps on a server's word.
    MqStatus run(MqCallKind kind, const std::string &request, MqCall *call, int *wordSleeps = nullptr)
    {
        uint32_t length = 0;
        if (!mqBeginCall(call, kind, channel().c_str(), request.data(), static_cast<uint32_t>(request.size()),
                         reply_.data(), &length))
            return MqStatus::failed;
        MqStatus status;
        while ((status = mqCallStep(call)) == MqStatus::waiting) {
            if (call->wait.wakeBlock != nullptr) {
                if (wordSleeps != nullptr)
                    ++*wordSleeps;
                mqSleepOnReplies(call->wait.wakeBlock, call->wait.wakeSeen, call->wait.sleepNs);
            } else if (call->wait.sleepNs > 0) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(call->wait.sleepNs));
            }
        }
        mqEndCall(call);
        return status;
    }

    std::string text(const MqCall &call) const { return std::string(reply_.data(), call.replyLength); }

    std::vector<char> reply_ = std::vector<char>(kReplyBufferSize);
};

// A peer that answers each request with "re:" and the request, after
// delayMs, and bumps the word of a block when given one.
struct Answering {
    Answering(bip::message_queue &requests, bip::message_queue &replies, int count, int delayMs,
              MqServerBlock *block = nullptr)
        : thread([&requests, &replies, count, delayMs, block] {
              for (int i = 0; i < count; ++i) {
                  std::vector<char> buffer(requests.get_max_msg_size());
                  bip::message_queue::size_type length = 0;
                  unsigned int priority = 0;
                  requests.receive(buffer.data(), buffer.size(), length, priority);
                  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                  const std::string reply = "re:" + std::string(buffer.data(), length);
                  replies.send(reply.data(), reply.size(), 0);
                  if (block != nullptr)
                      mqServerReplied(block);
              }
          })
    {}
    ~Answering() { thread.join(); }
    std::thread thread;
};

TEST_F(MqSequenceTest, ACallKeepsTheCountAndTakesTheRepliesOwedBeforeItsOwn)
{
    auto requests = make("request" + channel(), 4, 64);
    auto replies = make("response" + channel(), 4, 64);
    MqCall call;
    {
        Answering peer(*requests, *replies, 1, 0);
        ASSERT_EQ(run(MqCallKind::call, "one", &call), MqStatus::replied) << text(call);
        EXPECT_EQ(text(call), "re:one");
        EXPECT_EQ(call.takenAsOwed, 0u);
        EXPECT_EQ(call.owed.count, 0u);
    }
    // A call that gives up once sent leaves its reply owed; the next takes
    // it first, then its own.
    uint32_t length = 0;
    const std::string lost = "lost";
    ASSERT_TRUE(mqBeginCall(&call, MqCallKind::call, channel().c_str(), lost.data(), 4, reply_.data(), &length));
    MqStatus status;
    while ((status = mqCallStep(&call)) == MqStatus::waiting && call.stage != MqStage::takingReply)
        std::this_thread::sleep_for(std::chrono::nanoseconds(call.wait.sleepNs));
    ASSERT_EQ(call.stage, MqStage::takingReply);
    mqEndCall(&call);
    Answering peer(*requests, *replies, 2, 0);
    ASSERT_EQ(run(MqCallKind::call, "two", &call), MqStatus::replied) << text(call);
    EXPECT_EQ(text(call), "re:two");
    EXPECT_EQ(call.takenAsOwed, 1u) << "the reply to the call that gave up";
}

// With a server registered in the channel's file for the queues, a call
// waiting for a reply sleeps on its word, and its send wakes the call.
TEST_F(MqSequenceTest, AWaitingCallSleepsOnACooperatingServersWord)
{
    auto requests = make("request" + channel(), 4, 64);
    auto replies = make("response" + channel(), 4, 64);
    MqCall call;
    {
        Answering peer(*requests, *replies, 1, 0);
        ASSERT_EQ(run(MqCallKind::call, "first", &call), MqStatus::replied) << text(call);
    }
    // The block as a server registers it, through a mapping of its own.
    const int fd = open(filePath().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void *mapping = mmap(nullptr, kMqChannelFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapping, MAP_FAILED);
    MqServerBlock *block = reinterpret_cast<MqServerBlock *>(static_cast<char *>(mapping) + kMqServerBlockOffset);
    MqObjectStat request, response;
    ASSERT_TRUE(mqStatObject(("request" + channel()).c_str(), &request));
    ASSERT_TRUE(mqStatObject(("response" + channel()).c_str(), &response));
    mqServerRegister(block, request.identity, response.identity, getpid());
    EXPECT_EQ(mqServerOf(*block, request.identity, response.identity), getpid());
    EXPECT_EQ(mqServerOf(*block, response.identity, request.identity), 0) << "only for its own pair";

    int wordSleeps = 0;
    {
        Answering peer(*requests, *replies, 1, 50, block);
        ASSERT_EQ(run(MqCallKind::call, "woken", &call, &wordSleeps), MqStatus::replied) << text(call);
    }
    EXPECT_EQ(text(call), "re:woken");
    EXPECT_GT(wordSleeps, 0) << "the wait slept on the server's word";

    // A sleep on the word ends when the server bumps it, long before its end.
    const uint32_t seen = mqRepliesSeen(*block);
    std::atomic<bool> woken{false};
    const int64_t start = mqNowNs();
    std::thread sleeper([&] {
        mqSleepOnReplies(block, seen, 10 * 1000 * 1000 * 1000LL);
        woken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mqServerReplied(block);
    sleeper.join();
    EXPECT_TRUE(woken);
    EXPECT_LT((mqNowNs() - start) / 1e9, 5.0) << "woken by the bump, not at the end of its ten seconds";
    EXPECT_EQ(block->sleepers, 0u) << "the sleeper left no flag behind";
    mqServerLeave(block, getpid());
    EXPECT_EQ(mqServerOf(*block, request.identity, response.identity), 0);
    munmap(mapping, kMqChannelFileSize);
}

// The file removed between two calls of a process that keeps the channel:
// the one made in its place has the response queue's mode, and holds no
// count for queues that carried messages.
TEST_F(MqSequenceTest, AFileRemovedBetweenCallsIsMadeAnewWithTheResponseQueuesMode)
{
    auto requests = make("request" + channel(), 4, 64);
    auto replies = make("response" + channel(), 4, 64);
    ASSERT_EQ(chmod(("/dev/shm/response" + channel()).c_str(), 0640), 0);
    MqCall call;
    {
        Answering peer(*requests, *replies, 1, 0);
        ASSERT_EQ(run(MqCallKind::call, "one", &call), MqStatus::replied) << text(call);
    }
    ASSERT_EQ(unlink(filePath().c_str()), 0);
    EXPECT_EQ(run(MqCallKind::call, "two", &call), MqStatus::unknown) << text(call);
    struct stat made;
    ASSERT_EQ(stat(filePath().c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0640u);
    EXPECT_EQ(run(MqCallKind::reset, "", &call), MqStatus::done) << text(call);
    Answering peer(*requests, *replies, 1, 0);
    ASSERT_EQ(run(MqCallKind::call, "three", &call), MqStatus::replied) << text(call);
    EXPECT_EQ(text(call), "re:three");
}

TEST_F(MqSequenceTest, AResetFailsWhileADeadProcessHoldsAnEmptyQueuesMutex)
{
    auto requests = make("request" + channel(), 4, 64);
    auto replies = make("response" + channel(), 4, 64);
    libraryPut(*requests, Message{"waiting", 0});
    MqCall call;
    ASSERT_EQ(run(MqCallKind::reset, "", &call), MqStatus::done) << text(call);
    EXPECT_EQ(call.discarded, 1u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Mapped mapped("response" + channel());
        pthread_mutex_lock(mapped.segment.mutex);
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(run(MqCallKind::reset, "", &call), MqStatus::abandoned) << text(call);
    EXPECT_NE(text(call).find("held by process " + std::to_string(child)), std::string::npos) << text(call);
}

} // namespace
