// The module's own send and receive against the queue library itself: what
// one side puts the other takes, in the library's order, and a peer blocked
// in the library is woken as the library would wake it. Then the faults that
// the library cannot survive: a mutex held by a live process, and one left
// locked by a dead one.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "mq_call.h"
#include "mq_identity.h"
#include "mq_lock.h"
#include "mq_segment.h"
#include "mq_transfer.h"

namespace bip = boost::interprocess;

namespace {

constexpr int64_t kForever = INT64_MAX;
constexpr size_t kReplyBufferSize = 1048576;

// A mapping of a queue's object of its own, as the module holds one.
struct Mapped {
    explicit Mapped(const std::string &name)
        : object(bip::open_only, name.c_str(), bip::read_write), region(object, bip::read_write)
    {
        layout = mqCheckLayout(static_cast<char *>(region.get_address()), region.get_size(), &segment);
    }
    bip::shared_memory_object object;
    bip::mapped_region region;
    MqLayout layout;
    MqSegment segment;
};

// A message as it travels: bytes and priority.
struct Message {
    std::string bytes;
    unsigned int priority;
    bool operator==(const Message &other) const { return bytes == other.bytes && priority == other.priority; }
};

void libraryPut(bip::message_queue &queue, const Message &m)
{
    ASSERT_TRUE(queue.try_send(m.bytes.data(), m.bytes.size(), m.priority));
}

Message libraryTake(bip::message_queue &queue)
{
    std::vector<char> buffer(queue.get_max_msg_size());
    bip::message_queue::size_type length = 0;
    unsigned int priority = 0;
    EXPECT_TRUE(queue.try_receive(buffer.data(), buffer.size(), length, priority));
    return Message{std::string(buffer.data(), length), priority};
}

void modulePut(const MqSegment &segment, const Message &m)
{
    pid_t holder = 0;
    ASSERT_EQ(mqPut(segment, m.bytes.data(), m.bytes.size(), m.priority, kForever, &holder), MqTransfer::done);
}

Message moduleTake(const MqSegment &segment)
{
    std::vector<char> buffer(segment.header->m_max_msg_size);
    size_t length = 0;
    unsigned int priority = 0;
    pid_t holder = 0;
    EXPECT_EQ(mqTake(segment, buffer.data(), buffer.size(), &length, &priority, kForever, &holder),
              MqTransfer::done);
    return Message{std::string(buffer.data(), length), priority};
}

// Bytes that show a shift or a cut: zeros and marks included.
std::string bytesOf(size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) % 256);
    return bytes;
}

class MqTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefix_ = "zorovudi_unit_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
        alarm(60); // a wait that never ends fails the binary instead of hanging it
    }

    void TearDown() override
    {
        alarm(0);
        for (const std::string &name : made_)
            bip::message_queue::remove(name.c_str());
    }

    std::string name(const std::string &suffix) const { return prefix_ + suffix; }

    std::unique_ptr<bip::message_queue> make(const std::string &name, size_t maxMessages, size_t maxSize)
    {
        bip::message_queue::remove(name.c_str());
        made_.push_back(name);
        return std::make_unique<bip::message_queue>(bip::create_only, name.c_str(), maxMessages, maxSize);
    }

    std::string prefix_;
    std::vector<std::string> made_;
};

// Random puts and takes, each done by the module or by the library, on a
// queue small enough that its circular index wraps often; a twin queue on
// which the library does everything says what each take must give.
TEST_F(MqTransferTest, ModuleAndLibraryKeepTheLibrarysOrderInEitherDirection)
{
    constexpr size_t kMaxMessages = 7;
    constexpr size_t kMaxSize = 40;
    auto queue = make(name("mixed"), kMaxMessages, kMaxSize);
    auto twin = make(name("twin"), kMaxMessages, kMaxSize);
    Mapped mapped(name("mixed"));
    ASSERT_EQ(mapped.layout, MqLayout::ok);

    std::mt19937 random(20261222);
    size_t stored = 0;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        const bool put = stored == 0 || (stored < kMaxMessages && random() % 2 == 0);
        const bool byModule = random() % 2 == 0;
        if (put) {
            const Message m{bytesOf(random() % (kMaxSize + 1), step), static_cast<unsigned>(random() % 4)};
            byModule ? modulePut(mapped.segment, m) : libraryPut(*queue, m);
            libraryPut(*twin, m);
            ++stored;
        } else {
            const Message expected = libraryTake(*twin);
            const Message got = byModule ? moduleTake(mapped.segment) : libraryTake(*queue);
            ASSERT_EQ(got, expected);
            --stored;
        }
        ASSERT_EQ(queue->get_num_msg(), stored);
    }
}

TEST_F(MqTransferTest, FullQueuesAndSizesAtTheLimitsAreRefusedAsTheLibraryRefusesThem)
{
    auto queue = make(name("limits"), 2, 16);
    Mapped mapped(name("limits"));
    ASSERT_EQ(mapped.layout, MqLayout::ok);
    const MqSegment &segment = mapped.segment;
    pid_t holder = 0;
    std::vector<char> buffer(64);
    size_t length = 0;
    unsigned int priority = 0;

    EXPECT_EQ(mqTake(segment, buffer.data(), buffer.size(), &length, &priority, kForever, &holder),
              MqTransfer::notReady);
    EXPECT_EQ(mqPut(segment, buffer.data(), 17, 0, kForever, &holder), MqTransfer::tooLarge);
    EXPECT_EQ(mqPut(segment, buffer.data(), 16, 0, kForever, &holder), MqTransfer::done);
    EXPECT_EQ(mqPut(segment, buffer.data(), 0, 0, kForever, &holder), MqTransfer::done);
    EXPECT_EQ(mqPut(segment, buffer.data(), 1, 9, kForever, &holder), MqTransfer::notReady);
    EXPECT_EQ(queue->get_num_msg(), 2u);
    EXPECT_EQ(mqTake(segment, buffer.data(), 15, &length, &priority, kForever, &holder), MqTransfer::tooSmall);
    EXPECT_EQ(mqTake(segment, buffer.data(), 16, &length, &priority, kForever, &holder), MqTransfer::done);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(queue->get_num_msg(), 1u);
}

// A peer waiting in the library sleeps on the queue's condition variable
// until it is woken or its deadline passes: the module's send and receive
// must wake it, long before a deadline of three seconds.
TEST_F(MqTransferTest, APeerBlockedInTheLibraryIsWokenByTheModule)
{
    auto requests = make("request" + name("wake"), 1, 64);
    auto replies = make("response" + name("wake"), 1, 64);
    const std::string channel = name("wake");
    std::vector<char> reply(kReplyBufferSize);
    uint32_t replyLength = 0;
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
    ASSERT_EQ(mqSend(channel.c_str(), "ping", 4, reply.data(), &replyLength, nullptr), MqStatus::replied);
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
    ASSERT_EQ(mqReceive(channel.c_str(), reply.data(), &replyLength, nullptr), MqStatus::replied);
    sender.join();
    EXPECT_EQ(std::string(reply.data(), replyLength), "first");
    EXPECT_TRUE(sent);
    EXPECT_LT(senderWaited, 1.0);
    EXPECT_EQ(libraryTake(*replies).bytes, "second");
}

// A call that waits longer than it watches blocks, counted among the
// queue's blocked receivers (senders), so that the library's send (receive)
// on the other side wakes it at once rather than at the end of its piece of
// a few milliseconds; afterwards the counts are as before.
TEST_F(MqTransferTest, AModuleCallBlockedOnAQueueIsWokenByTheLibrarysPeer)
{
    auto requests = make("request" + name("blocked"), 1, 64);
    auto replies = make("response" + name("blocked"), 1, 64);
    Mapped request("request" + name("blocked"));
    Mapped response("response" + name("blocked"));
    const std::string channel = name("blocked");
    libraryPut(*requests, Message{"fills it", 0});

    struct Case {
        const char *what;
        bool send;
    };
    for (const Case &c : {Case{"receive from an empty queue", false}, Case{"send into a full queue", true}}) {
        SCOPED_TRACE(c.what);
        std::vector<double> lateMs;
        for (int round = 0; round < 10; ++round) {
            std::atomic<int64_t> doneAt{0};
            std::thread call([&] {
                std::vector<char> reply(kReplyBufferSize);
                uint32_t replyLength = 0;
                const MqStatus status = c.send ? mqSend(channel.c_str(), "x", 1, reply.data(), &replyLength, nullptr)
                                               : mqReceive(channel.c_str(), reply.data(), &replyLength, nullptr);
                EXPECT_EQ(status, MqStatus::replied);
                doneAt = mqNowNs();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // long past any watching
            const int64_t peerAt = mqNowNs();
            if (c.send)
                libraryTake(*requests); // makes room, and the call's request fills it again
            else
                libraryPut(*replies, Message{"reply", 0});
            call.join();
            lateMs.push_back((doneAt - peerAt) / 1e6);
            if (!c.send) {
                EXPECT_EQ(mqMessagesWaiting(response.segment), 0u);
            }
        }
        std::sort(lateMs.begin(), lateMs.end());
        EXPECT_LT(lateMs[lateMs.size() / 2], 1.0) << "median ms from the peer's step to the call's return";
        EXPECT_EQ(request.segment.header->m_blocked_senders, 0u);
        EXPECT_EQ(response.segment.header->m_blocked_receivers, 0u);
    }
}

TEST_F(MqTransferTest, ADeadlineEndsAWaitWithoutProgressButNotATransferThatCanBeDone)
{
    auto requests = make("request" + name("deadline"), 1, 64);
    auto replies = make("response" + name("deadline"), 1, 64);
    const std::string channel = name("deadline");
    std::vector<char> reply(kReplyBufferSize, 'u');
    uint32_t replyLength = 0xDEADBEEF;
    const volatile std::sig_atomic_t never = 0;

    struct Case {
        const char *what;
        bool send;
    };
    libraryPut(*requests, Message{"fills it", 0});
    for (const Case &c : {Case{"send into a full queue", true}, Case{"receive from an empty one", false}}) {
        SCOPED_TRACE(c.what);
        const int64_t start = mqNowNs();
        const int64_t deadline = start + 50 * 1000000;
        const MqStatus status = c.send ? mqSend(channel.c_str(), "x", 1, reply.data(), &replyLength, &never, deadline)
                                       : mqReceive(channel.c_str(), reply.data(), &replyLength, &never, deadline);
        const double waitedMs = (mqNowNs() - start) / 1e6;
        EXPECT_EQ(status, MqStatus::timedOut);
        EXPECT_GE(waitedMs, 50);
        EXPECT_LT(waitedMs, 90); // ended by the deadline, not by a slice
        EXPECT_EQ(replyLength, 0xDEADBEEFu);
        EXPECT_EQ(reply[0], 'u');
    }
    libraryPut(*replies, Message{"there", 0});
    EXPECT_EQ(mqReceive(channel.c_str(), reply.data(), &replyLength, &never, mqNowNs() - 1), MqStatus::replied);
    EXPECT_EQ(std::string(reply.data(), replyLength), "there");
}

// A live holder: the call waits for it, interruptibly, and goes on once it
// lets go. The holder is another thread of this process.
TEST_F(MqTransferTest, ALiveHolderKeepsTheCallWaitingAndInterruptible)
{
    auto requests = make("request" + name("live"), 4, 64);
    Mapped mapped("request" + name("live"));
    ASSERT_EQ(mapped.layout, MqLayout::ok);
    const std::string channel = name("live");
    std::vector<char> reply(kReplyBufferSize);
    uint32_t replyLength = 0;
    volatile std::sig_atomic_t interrupt = 0;

    std::atomic<int> stage{0}; // 1: holding, 2: let go
    std::thread holder([&] {
        pthread_mutex_lock(mapped.segment.mutex);
        stage = 1;
        while (stage != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pthread_mutex_unlock(mapped.segment.mutex);
    });
    while (stage != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        interrupt = 1;
    });
    const int64_t start = mqNowNs();
    EXPECT_EQ(mqSend(channel.c_str(), "x", 1, reply.data(), &replyLength, &interrupt), MqStatus::interrupted);
    raiser.join();
    EXPECT_LT((mqNowNs() - start) / 1e6, 250);
    EXPECT_EQ(mqMessagesWaiting(mapped.segment), 0u); // the library's count would wait for the holder

    interrupt = 0;
    stage = 2;
    EXPECT_EQ(mqSend(channel.c_str(), "x", 1, reply.data(), &replyLength, &interrupt), MqStatus::replied);
    holder.join();
    EXPECT_EQ(libraryTake(*requests).bytes, "x");
}

// A process that dies holding the mutex, on the queue a call sends into and
// on the one it waits on for a reply, whether its parent has reaped it or it
// is left a zombie: the call fails within a second and names it.
TEST_F(MqTransferTest, AMutexLeftByADeadProcessFailsTheCallWithinASecond)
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
        const std::string channel = name(c.send ? "dead_send" : "dead_receive") + (c.reaped ? "_r" : "_z");
        const std::string queueName = (c.send ? "request" : "response") + channel;
        auto requests = make("request" + channel, 4, 64);
        auto replies = make("response" + channel, 4, 64);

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

        std::vector<char> reply(kReplyBufferSize);
        uint32_t replyLength = 0;
        const volatile std::sig_atomic_t never = 0;
        const int64_t start = mqNowNs();
        const int64_t deadline = start + 2000000000LL; // a holder not noticed gives timedOut
        const MqStatus status = c.send ? mqSend(channel.c_str(), "x", 1, reply.data(), &replyLength, &never, deadline)
                                       : mqReceive(channel.c_str(), reply.data(), &replyLength, &never, deadline);
        EXPECT_LT((mqNowNs() - start) / 1e9, 1.0);
        EXPECT_EQ(status, MqStatus::abandoned);
        EXPECT_EQ(std::string(reply.data(), replyLength),
                  "zorovudi failure to lock message_queue '" + queueName + "' held by process " +
                      std::to_string(child) + ", which no longer exists");
        if (!c.reaped)
            waitpid(child, nullptr, 0);
    }
}

TEST_F(MqTransferTest, ThreadLivenessTellsTheLivingFromTheGone)
{
    EXPECT_FALSE(mqThreadGone(getpid()));
    EXPECT_FALSE(mqThreadGone(1)); // alive, and another user's where tests run unprivileged
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(mqThreadGone(child)) << "a zombie";
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(mqThreadGone(child)) << "reaped";
}

// Object bytes changed one way each: only a queue of the layout passes, and
// the check reads nothing outside the bytes it is given.
TEST_F(MqTransferTest, TheLayoutCheckRefusesWhatIsNoQueueOfThisLayout)
{
    auto queue = make(name("layout"), 3, 24);
    Mapped mapped(name("layout"));
    ASSERT_EQ(mapped.layout, MqLayout::ok);
    const std::vector<char> image(static_cast<char *>(mapped.region.get_address()),
                                  static_cast<char *>(mapped.region.get_address()) + mapped.region.get_size());
    // The header is no standard-layout type, so offsets come from its fields.
    const MqHeader *made = mapped.segment.header;
    const auto at = [&](const void *field) {
        return static_cast<size_t>(static_cast<const char *>(field) - mapped.segment.base);
    };
    const size_t header = kMqHeaderOffset;
    const size_t maxMessagesAt = at(&made->m_max_num_msg);
    const size_t maxSizeAt = at(&made->m_max_msg_size);
    const size_t indexAt = at(&made->mp_index);
    const size_t firstEntryAt = at(made->mp_index.get());

    struct Case {
        const char *what;
        size_t at;        // where the change goes (SIZE_MAX: none)
        uint64_t value;   // written there, 4 bytes at offset 0 and 8 elsewhere
        size_t size;      // bytes passed (0: all)
        MqLayout expected;
    };
    const Case cases[] = {
        {"as made", SIZE_MAX, 0, 0, MqLayout::ok},
        {"state word still initialising", 0, 1, 0, MqLayout::unsettled},
        {"state word corrupted", 0, 3, 0, MqLayout::badGeometry},
        {"only the state word", SIZE_MAX, 0, 4, MqLayout::tooSmall},
        {"cut before the end of the header", SIZE_MAX, 0, header + sizeof(MqHeader) - 1, MqLayout::tooSmall},
        {"cut before the last slot's end", SIZE_MAX, 0, image.size() - 1, MqLayout::badGeometry},
        {"no messages", maxMessagesAt, 0, 0, MqLayout::badGeometry},
        {"one message more than made", maxMessagesAt, 4, 0, MqLayout::badGeometry},
        {"a maximum size that wraps", maxSizeAt, UINT64_MAX - 3, 0, MqLayout::badGeometry},
        {"a count that wraps the slot bytes", maxMessagesAt, UINT64_MAX / 16, 0, MqLayout::badGeometry},
        {"the index moved", indexAt, 8, 0, MqLayout::badGeometry},
        {"an index entry off its slot", firstEntryAt, 8, 0, MqLayout::badGeometry},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t size = c.size != 0 ? c.size : image.size();
        // The bytes end exactly where the size ends, so a read beyond shows
        // under the sanitizers.
        std::unique_ptr<char[]> bytes(new char[size]);
        std::memcpy(bytes.get(), image.data(), size);
        if (c.at == 0) {
            const uint32_t word = static_cast<uint32_t>(c.value);
            std::memcpy(bytes.get(), &word, sizeof word);
        } else if (c.at != SIZE_MAX) {
            // Offset pointers hold the distance to what they point at, so
            // adding to one moves its target.
            uint64_t word = c.value;
            if (c.at == indexAt || c.at == firstEntryAt) {
                std::memcpy(&word, bytes.get() + c.at, sizeof word);
                word += c.value;
            }
            std::memcpy(bytes.get() + c.at, &word, sizeof word);
        }
        MqSegment segment;
        EXPECT_EQ(mqCheckLayout(bytes.get(), size, &segment), c.expected);
    }
}

// The kept handle on a queue must outlive writes through it: the first write
// through a new mapping of a tmpfs object sets its change time, so an
// identity holding that time would reopen the queue at every call.
TEST_F(MqTransferTest, AQueuesIdentityOutlivesWritesThroughANewMapping)
{
    auto queue = make(name("identity"), 4, 4096);
    MqObjectStat before;
    ASSERT_TRUE(mqStatObject(name("identity").c_str(), &before));
    {
        Mapped mapped(name("identity"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        modulePut(mapped.segment, Message{bytesOf(4096, 1), 0});
        modulePut(mapped.segment, Message{bytesOf(4096, 2), 0});
    }
    MqObjectStat after;
    ASSERT_TRUE(mqStatObject(name("identity").c_str(), &after));
    EXPECT_TRUE(before.identity == after.identity);

    bip::message_queue::remove(name("identity").c_str());
    auto again = make(name("identity"), 4, 4096);
    ASSERT_TRUE(mqStatObject(name("identity").c_str(), &after));
    EXPECT_FALSE(before.identity == after.identity) << "a queue made again under the name";
}

} // namespace
