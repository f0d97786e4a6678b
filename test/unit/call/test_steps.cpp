#include "call/steps.h"
#include "round_trip.h"
#include "queue/segment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>

namespace bip = boost::interprocess;

namespace {

// kavrin_call's reply buffer size; the round trip may touch only the first
// kMqReplyLimit bytes of it.
constexpr size_t kReplyBufferSize = 1048576;
constexpr char kUntouched = 0x5A;

const std::string kOpenFailure = "zorovudi failure to open message_queue '";
const std::string kSendFailure = "zorovudi failure to send message_queue '";
const std::string kReceiveFailure = "zorovudi failure to receive message_queue '";
const std::string kNoSuchQueue = "' No such file or directory";
const std::string kLibraryError = "' boost::interprocess_exception::library_error";

std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251); // holds zero bytes too
    }
    return bytes;
}

void post(const std::string &queueName, const std::string &message)
{
    bip::message_queue queue(bip::open_only, queueName.c_str());
    queue.send(message.data(), message.size(), 0);
}

size_t messagesOn(const std::string &queueName)
{
    bip::message_queue queue(bip::open_only, queueName.c_str());
    return queue.get_num_msg();
}

std::string takeFrom(const std::string &queueName)
{
    bip::message_queue queue(bip::open_only, queueName.c_str());
    std::vector<char> buffer(queue.get_max_msg_size());
    bip::message_queue::size_type received = 0;
    unsigned int priority = 99;
    queue.receive(buffer.data(), buffer.size(), received, priority);
    EXPECT_EQ(priority, 0u);
    return std::string(buffer.data(), received);
}

// Runs a peer's work on its own thread and always joins it, even when an
// assertion leaves the test early.
struct Peer {
    std::thread thread;
    ~Peer()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

void pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Each test gets its own channel, so that runs in parallel and stale queues of
// an earlier crashed run cannot interfere.
class MqCallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        channel_ = "zorovudi_unit_" + std::to_string(getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        removeQueues();
        reply_.assign(kReplyBufferSize, kUntouched);
    }

    void TearDown() override { removeQueues(); }

    void removeQueues()
    {
        bip::message_queue::remove(requestName().c_str());
        bip::message_queue::remove(responseName().c_str());
    }

    std::string requestName() const { return "request" + channel_; }
    std::string responseName() const { return "response" + channel_; }

    static void create(const std::string &queueName, size_t maxMessages, size_t maxMessageSize)
    {
        bip::message_queue(bip::create_only, queueName.c_str(), maxMessages, maxMessageSize);
    }

    bool call(const std::string &request)
    {
        return mqCall(channel_.c_str(), &replyLength_, request.data(), static_cast<uint32_t>(request.size()),
                      reply_.data());
    }

    std::string replyText() const { return std::string(reply_.data(), replyLength_); }

    // The text, then zero bytes up to kMqReplyLimit, then nothing written.
    void expectFailureText(const std::string &text) const
    {
        ASSERT_EQ(replyLength_, text.size());
        EXPECT_TRUE(std::string(reply_.data(), text.size()) == text)
            << "text starts " << std::string(reply_.data(), std::min<size_t>(text.size(), 200));
        EXPECT_EQ(firstOffsetNotHolding('\0', text.size(), kMqReplyLimit), kMqReplyLimit);
        expectUntouchedFrom(kMqReplyLimit);
    }

    void expectUntouchedFrom(size_t offset) const
    {
        EXPECT_EQ(firstOffsetNotHolding(kUntouched, offset, kReplyBufferSize), kReplyBufferSize);
    }

    // Reports an offset rather than dumping a megabyte on failure.
    size_t firstOffsetNotHolding(char value, size_t from, size_t to) const
    {
        for (size_t i = from; i < to; ++i) {
            if (reply_[i] != value) {
                return i;
            }
        }
        return to;
    }

    std::string channel_;
    std::vector<char> reply_;
    uint32_t replyLength_ = 0xDEADBEEF;
};

// A queue in a failure row: absent, or created with this maximum message size
// and holding this many one-byte messages beforehand.
struct QueueSetup {
    bool exists;
    size_t maxMessageSize;
    size_t messagesBefore;
};

struct FailureRow {
    const char *name;
    QueueSetup request;
    QueueSetup response;
    size_t requestLength;
    std::string prefix; // the text is prefix, queue name, suffix
    bool namesResponseQueue;
    std::string suffix;
    size_t requestsAfter; // on the request queue after two calls
    size_t repliesAfter;  // on the response queue after two calls
};

const FailureRow kFailureRows[] = {
    {"missing request queue: nothing sent, response queue not touched",
     {false, 0, 0},
     {true, 64, 1},
     34,
     kOpenFailure,
     false,
     kNoSuchQueue,
     0,
     1},
    {"missing response queue: found before anything is sent",
     {true, 64, 0},
     {false, 0, 0},
     34,
     kOpenFailure,
     true,
     kNoSuchQueue,
     0,
     0},
    {"request one byte over the maximum: not queued, response queue not opened; the text gives the sizes",
     {true, 33, 0},
     {true, 64, 1},
     34,
     kSendFailure,
     false,
     kLibraryError + ": the request of 34 bytes is longer than the queue's maximum message size of 33 bytes",
     0,
     1},
    {"response queue maximum of 262145 fails before anything is sent and keeps the reply",
     {true, 64, 0},
     {true, kMqReplyLimit + 1, 1},
     34,
     kReceiveFailure,
     true,
     kLibraryError + ": the queue takes messages of up to 262145 bytes, more than the 262144 bytes a reply may have",
     0,
     1},
};

TEST_F(MqCallTest, EachFailureRowGivesItsTextAndLeavesTheQueuesAsStated)
{
    for (const FailureRow &row : kFailureRows) {
        SCOPED_TRACE(row.name);
        removeQueues();
        if (row.request.exists) {
            create(requestName(), 4, row.request.maxMessageSize);
            for (size_t i = 0; i < row.request.messagesBefore; ++i)
                post(requestName(), "r");
        }
        if (row.response.exists) {
            create(responseName(), 4, row.response.maxMessageSize);
            for (size_t i = 0; i < row.response.messagesBefore; ++i)
                post(responseName(), "a");
        }
        const std::string text = row.prefix + (row.namesResponseQueue ? responseName() : requestName()) + row.suffix;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            reply_.assign(kReplyBufferSize, kUntouched);
            EXPECT_FALSE(call(pattern(row.requestLength)));
            expectFailureText(text);
        }
        if (row.request.exists) {
            EXPECT_EQ(messagesOn(requestName()), row.requestsAfter);
        }
        if (row.response.exists) {
            EXPECT_EQ(messagesOn(responseName()), row.repliesAfter);
        }
    }
}

// Names the system refuses, built whole into the text; a text that would run
// past the limit is cut at kMqReplyLimit - 1 bytes. glibc's shm_open says "too
// long" only for names of 256 to 259 bytes and "invalid" for longer ones.
TEST_F(MqCallTest, OpenFailureTextCarriesTheNameTheSystemRefused)
{
    struct Case {
        std::string channel;
        std::string systemMessage;
    };
    const Case cases[] = {
        {"a/b", "Invalid argument"},
        {std::string(256 - 7, 'b'), "File name too long"},
        {std::string(4095, 'c'), "Invalid argument"},
        {std::string(kMqReplyLimit + 100, 'd'), "Invalid argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel.substr(0, 8));
        reply_.assign(kReplyBufferSize, kUntouched);
        const std::string request = pattern(28);
        EXPECT_FALSE(mqCall(c.channel.c_str(), &replyLength_, request.data(), 28, reply_.data()));
        const std::string full = kOpenFailure + "request" + c.channel + "' " + c.systemMessage;
        expectFailureText(full.substr(0, kMqReplyLimit - 1));
    }
}

TEST_F(MqCallTest, RoundTripWithALivePeer)
{
    create(requestName(), 4, 1024);
    create(responseName(), 4, kMqReplyLimit);
    const std::string request = std::string("\x22\0\0\0", 4) + pattern(30);
    std::string seen;
    Peer peer;
    peer.thread = std::thread([&] {
        seen = takeFrom(requestName());
        post(responseName(), "answer:" + seen);
    });
    ASSERT_TRUE(call(request));
    peer.thread.join();
    EXPECT_EQ(seen, request);
    EXPECT_EQ(replyText(), "answer:" + request);
    expectUntouchedFrom(replyLength_);
}

TEST_F(MqCallTest, RequestExactlyAtTheMaximumIsSent)
{
    create(requestName(), 4, 34);
    create(responseName(), 4, 64);
    post(responseName(), "ok");
    const std::string request = pattern(34);
    ASSERT_TRUE(call(request));
    EXPECT_EQ(replyText(), "ok");
    EXPECT_EQ(takeFrom(requestName()), request);
}

// The reply is copied by its count, zero bytes included, and nothing behind
// it is written: a 0-byte reply leaves the whole buffer as it was.
TEST_F(MqCallTest, ReplyOfEveryLengthUpToTheLimitIsCopiedByItsCount)
{
    create(requestName(), 8, 64);
    create(responseName(), 1, kMqReplyLimit);
    for (size_t length : {size_t{0}, size_t{1}, size_t{300}, size_t{kMqReplyLimit}}) {
        SCOPED_TRACE(length);
        reply_.assign(kReplyBufferSize, kUntouched);
        const std::string expected = pattern(length);
        post(responseName(), expected);
        ASSERT_TRUE(call("x"));
        EXPECT_EQ(replyText(), expected);
        expectUntouchedFrom(length);
    }
}

// The queues literally named request and response may belong to someone
// else on this machine; the test runs only when it could create both.
TEST_F(MqCallTest, EmptyChannelUsesTheBarePrefixes)
{
    try {
        create("request", 1, 64);
    } catch (const bip::interprocess_exception &) {
        GTEST_SKIP() << "a queue named request already exists";
    }
    try {
        create("response", 1, 64);
    } catch (const bip::interprocess_exception &) {
        bip::message_queue::remove("request");
        GTEST_SKIP() << "a queue named response already exists";
    }
    post("response", "bare");
    const bool ok = mqCall("", &replyLength_, "hi", 2, reply_.data());
    const std::string sent = takeFrom("request");
    bip::message_queue::remove("request");
    bip::message_queue::remove("response");
    ASSERT_TRUE(ok);
    EXPECT_EQ(replyText(), "bare");
    EXPECT_EQ(sent, "hi");
}

class MqStepTest : public MqCallTest {
protected:
    void SetUp() override
    {
        MqCallTest::SetUp();
        alarm(60); // a wait that never ends fails the binary instead of hanging it
    }
    void TearDown() override
    {
        alarm(0);
        MqCallTest::TearDown();
    }

    MqStatus open()
    {
        if (!mqNameChannel(channel_.c_str(), &queues_, reply_.data(), &replyLength_))
            return MqStatus::failed;
        return mqOpenChannel(&queues_, reply_.data(), &replyLength_);
    }

    // Steps until the step is no longer waiting, sleeping as it asks; gives
    // how long it took in *seconds.
    template <typename Step>
    MqStatus untilDone(Step step, double *seconds = nullptr)
    {
        MqWait wait;
        mqStartWait(&wait);
        const auto start = std::chrono::steady_clock::now();
        MqStatus status;
        while ((status = step(&wait)) == MqStatus::waiting) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait.sleepNs));
        }
        if (seconds != nullptr) {
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        return status;
    }

    MqStatus receiveStep(MqWait *wait) { return mqReceiveStep(&queues_, wait, reply_.data(), &replyLength_); }
    MqStatus sendStep(MqWait *wait, const std::string &request)
    {
        return mqSendStep(&queues_, request.data(), static_cast<uint32_t>(request.size()), wait, reply_.data(),
                          &replyLength_);
    }

    void expectNothingWritten()
    {
        EXPECT_EQ(replyLength_, 0xDEADBEEFu);
        expectUntouchedFrom(0);
    }

    MqChannel queues_;
};

// A step that can make no progress says so at once and writes nothing.
TEST_F(MqStepTest, AStepThatCannotProgressWaitsAndWritesNothing)
{
    create(requestName(), 1, 64);
    create(responseName(), 1, 64);
    post(requestName(), "earlier");
    ASSERT_EQ(open(), MqStatus::done);
    replyLength_ = 0xDEADBEEF;
    MqWait wait;
    mqStartWait(&wait);
    EXPECT_EQ(sendStep(&wait, "mine"), MqStatus::waiting);
    mqStartWait(&wait);
    EXPECT_EQ(receiveStep(&wait), MqStatus::waiting);
    expectNothingWritten();
    EXPECT_EQ(messagesOn(requestName()), 1u);

    Peer server;
    server.thread = std::thread([&] {
        pause(150);
        takeFrom(requestName());
        post(responseName(), "late reply");
    });
    EXPECT_EQ(untilDone([&](MqWait *w) { return sendStep(w, "mine"); }), MqStatus::done);
    EXPECT_EQ(untilDone([&](MqWait *w) { return receiveStep(w); }), MqStatus::replied);
    EXPECT_EQ(replyText(), "late reply");
    EXPECT_EQ(takeFrom(requestName()), "mine");
}

// Leaves a shared-memory object as a creator that died while setting up a
// queue would: empty, or with the library's state word still "initialising".
void makeUnsettled(const std::string &queueName, bool empty)
{
    const std::string path = "/" + queueName;
    const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    if (!empty) {
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        const uint32_t initialising = 1;
        ASSERT_EQ(pwrite(fd, &initialising, sizeof initialising, 0), static_cast<ssize_t>(sizeof initialising));
    }
    close(fd);
}

// Such an object would make the library spin for ever; opening it instead
// waits, a step at a time.
TEST_F(MqStepTest, QueueThatNeverFinishedSettingUpIsWaitedFor)
{
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty object" : "state word initialising");
        removeQueues();
        makeUnsettled(requestName(), empty);
        makeUnsettled(responseName(), empty);
        replyLength_ = 0xDEADBEEF;
        EXPECT_EQ(open(), MqStatus::waiting);
        expectNothingWritten();
    }
}

// Handles stay open from call to call; a server that re-creates its queues
// between two calls must be reached at the second, not the old queues that
// only this process still maps (where a reply would never come).
TEST_F(MqStepTest, QueuesRecreatedBetweenCallsAreReopened)
{
    for (const char *reply : {"from the first server", "from the second server"}) {
        SCOPED_TRACE(reply);
        removeQueues();
        create(requestName(), 4, 64);
        create(responseName(), 4, 64);
        std::string request;
        Peer server;
        server.thread = std::thread([&] {
            request = takeFrom(requestName());
            post(responseName(), reply);
        });
        ASSERT_TRUE(call("ping"));
        server.thread.join();
        EXPECT_EQ(request, "ping");
        EXPECT_EQ(replyText(), reply);
    }
}

// Queues re-created while a call waits for its reply: the call learns it at
// the end of its slice, and the next call opens the new ones.
TEST_F(MqStepTest, QueuesRecreatedUnderAWaitingCallFailItWithinASlice)
{
    create(requestName(), 4, 64);
    create(responseName(), 4, 64);
    ASSERT_EQ(open(), MqStatus::done);
    Peer server;
    server.thread = std::thread([&] {
        pause(30);
        removeQueues();
        create(requestName(), 4, 64);
        create(responseName(), 4, 64);
        post(responseName(), "new");
    });
    double seconds = 0;
    EXPECT_EQ(untilDone([&](MqWait *w) { return receiveStep(w); }, &seconds), MqStatus::changed);
    EXPECT_LT(seconds, 2 * kMqSliceNs / 1e9 + 0.1);
    expectFailureText(kReceiveFailure + responseName() + "' was made anew while the call waited");
    server.thread.join();
    ASSERT_EQ(open(), MqStatus::done);
    EXPECT_EQ(untilDone([&](MqWait *w) { return receiveStep(w); }), MqStatus::replied);
    EXPECT_EQ(replyText(), "new");
}

// A queue that disappears between calls gives the open failure again.
TEST_F(MqStepTest, QueueRemovedBetweenCallsFailsToOpen)
{
    create(requestName(), 4, 64);
    create(responseName(), 4, 64);
    ASSERT_EQ(open(), MqStatus::done);
    removeQueues();
    reply_.assign(kReplyBufferSize, kUntouched);
    EXPECT_EQ(open(), MqStatus::failed);
    expectFailureText(kOpenFailure + requestName() + kNoSuchQueue);
}

// Discarding takes one message a step, of either queue, and stops at an
// empty one.
TEST_F(MqStepTest, DiscardingTakesOneMessageAStepUntilTheQueueIsEmpty)
{
    create(requestName(), 4, 64);
    create(responseName(), 4, kMqReplyLimit);
    for (const char *m : {"a", "b"})
        post(requestName(), m);
    for (const char *m : {"x", "y", "z"})
        post(responseName(), m);
    ASSERT_EQ(open(), MqStatus::done);
    for (const bool ofRequests : {true, false}) {
        SCOPED_TRACE(ofRequests ? "requests" : "responses");
        uint32_t all = 0;
        for (uint32_t taken = 1; taken != 0; all += taken) {
            ASSERT_EQ(untilDone([&](MqWait *w) {
                          return mqDiscardStep(&queues_, ofRequests ? MqQueueRole::request : MqQueueRole::response, w,
                                               &taken, reply_.data(), &replyLength_);
                      }),
                      MqStatus::done);
        }
        EXPECT_EQ(all, ofRequests ? 2u : 3u);
        EXPECT_EQ(messagesOn(ofRequests ? requestName() : responseName()), 0u);
    }
}

} // namespace

// The channel file's lock is a step like the others: taken, waited for while
// another holder has it (polled, not slept on for a millisecond), refused when
// the file is not trusted, and let go with the channel.
TEST_F(MqStepTest, TheChannelsLockIsAStepLetGoWithTheChannel)
{
    create(requestName(), 1, 64);
    create(responseName(), 1, 64);
    const std::string file = std::string(kMqShmDirectory) + kChannelFilePrefix + channel_;
    unlink(file.c_str());
    ASSERT_EQ(open(), MqStatus::done);
    MqWait wait;
    mqStartWait(&wait);
    ASSERT_EQ(mqLockChannelStep(&queues_, &wait, reply_.data(), &replyLength_), MqStatus::done);
    EXPECT_NE(queues_.file, nullptr);

    // Another open description of the file, as another cluster's call has.
    MqChannelFile other = kMqNoChannelFile;
    char why[kMqWhySize];
    EXPECT_EQ(mqLockChannel(channel_.c_str(), 0600, static_cast<gid_t>(-1), &other, why), MqAccess::notYet);
    mqReleaseChannel(&queues_);
    EXPECT_EQ(queues_.file, nullptr);
    ASSERT_EQ(mqLockChannel(channel_.c_str(), 0600, static_cast<gid_t>(-1), &other, why), MqAccess::granted);
    mqStartWait(&wait);
    EXPECT_EQ(mqLockChannelStep(&queues_, &wait, reply_.data(), &replyLength_), MqStatus::waiting);
    EXPECT_EQ(wait.sleepNs, kMqChannelPollNs);
    EXPECT_EQ(queues_.file, nullptr);
    mqCloseChannel(&other);

    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    mqStartWait(&wait);
    EXPECT_EQ(mqLockChannelStep(&queues_, &wait, reply_.data(), &replyLength_), MqStatus::refused);
    EXPECT_EQ(replyText().rfind("zorovudi failure to lock channel '" + channel_ + "' " + file + " refused: ", 0), 0u)
        << replyText();
    EXPECT_EQ(queues_.file, nullptr);
    unlink(file.c_str());
}
