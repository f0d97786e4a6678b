// What is owed on a channel's queues, as the count in its file and the
// queues' own state tell it: a table of the cases a server or an operator
// makes (queues made anew, one or both; the file lost; a queue changed under
// a call; the count of 1.2), each known only where no old reply can be taken
// for a new call's.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "call/identity.h"
#include "call/owed.h"
#include "queue/segment.h"
#include "queue/transfer.h"

namespace bip = boost::interprocess;

namespace {

// A queue made for the test, mapped as the module maps one.
struct TestQueue {
    std::string name;
    bip::shared_memory_object object;
    bip::mapped_region region;
    // Points into region, so it shows the queue's present state, including what other handles do
    // to it, and is valid only as long as the mapping.
    MqSegment segment;
    MqIdentity identity;

    explicit TestQueue(const std::string &queueName) : name(queueName)
    {
        // An object left under this name would make create_only throw.
        bip::message_queue::remove(name.c_str());
        // The temporary handle closes at once while the object remains, to be opened and mapped
        // below.
        bip::message_queue(bip::create_only, name.c_str(), 4, 64);
        object = bip::shared_memory_object(bip::open_only, name.c_str(), bip::read_write);
        region = bip::mapped_region(object, bip::read_write);
        EXPECT_EQ(mqCheckLayout(static_cast<char *>(region.get_address()), region.get_size(), &segment), MqLayout::ok);
        // Read by name after the creation, so the identity is that of the new object and not of
        // one removed above.
        MqObjectStat status;
        EXPECT_TRUE(mqStatObject(name.c_str(), &status));
        identity = status.identity;
    }
    ~TestQueue() { bip::message_queue::remove(name.c_str()); }

    // A message through it, as a call and its server leave one.
    void use(const std::string &message = "request")
    {
        // Goes through a handle of its own; the change shows in segment because both map the same
        // shared memory.
        bip::message_queue queue(bip::open_only, name.c_str());
        queue.send(message.data(), message.size(), 0);
        // The library refuses a receive buffer smaller than the queue's maximum message size, so
        // this must match the 64 given at creation.
        char buffer[64];
        bip::message_queue::size_type length = 0;
        unsigned int priority = 0;
        queue.receive(buffer, sizeof buffer, length, priority);
    }
};

// The process id and the running test's name keep parallel runs and the tests of this file apart.
// It can be called only while a test runs.
std::string stem()
{
    return "zorovudi_unit_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(MqNeverCarried, AQueueShowsWhetherAMessageHasPassedThroughIt)
{
    TestQueue queue("request" + stem());
    EXPECT_TRUE(mqNeverCarried(queue.segment)) << "as the library makes it";
    queue.use();
    EXPECT_FALSE(mqNeverCarried(queue.segment)) << "a message taken leaves its bytes in its slot";
    // An empty message leaves no bytes in a slot, so this second queue checks the other sign of
    // use on its own.
    TestQueue emptyOnly("response" + stem());
    emptyOnly.use("");
    EXPECT_FALSE(mqNeverCarried(emptyOnly.segment)) << "an empty one moves the index";
}

// Messages that only wait are all a queue ever carried; one taken shows,
// an empty one too when a call took it, a whole turn of the index at once.
TEST(MqNeverTaken, MessagesWaitingAreAllItCarriedUntilOneIsTaken)
{
    TestQueue queue("response" + stem());
    bip::message_queue library(bip::open_only, queue.name.c_str());
    EXPECT_TRUE(mqNeverTaken(queue.segment)) << "as the library makes it";
    for (int i = 1; i <= 4; ++i) {
        library.send("stray", 5, 0);
        EXPECT_TRUE(mqNeverTaken(queue.segment)) << i << " waiting, the queue full at 4";
    }
    char buffer[64];
    size_t length = 0;
    unsigned int priority = 0;
    bool deferred = false;
    ASSERT_EQ(mqTake(queue.segment, buffer, sizeof buffer, &length, &priority, &deferred), MqTransfer::done);
    EXPECT_FALSE(mqNeverTaken(queue.segment)) << "one taken";

    TestQueue empties("request" + stem());
    bip::message_queue emptyLibrary(bip::open_only, empties.name.c_str());
    for (int turn = 0; turn < 4; ++turn) {
        emptyLibrary.send("", 0, 0);
        ASSERT_EQ(mqTake(empties.segment, buffer, sizeof buffer, &length, &priority, &deferred), MqTransfer::done);
    }
    EXPECT_FALSE(mqNeverTaken(empties.segment)) << "a whole turn of empty messages, taken by a call";

    TestQueue coming("response" + stem() + "_coming");
    ASSERT_EQ(mqMarkReplyComing(coming.segment), MqTransfer::done);
    EXPECT_FALSE(mqNeverTaken(coming.segment)) << "marked before a request is sent: its reply may be on its way";
    EXPECT_EQ(mqMessagesWaiting(coming.segment), 0u);
}

TEST(MqOwed, KnownOnlyWhereNoOldReplyCanBeTakenForANewCall)
{
    TestQueue request("request" + stem()), response("response" + stem());
    TestQueue newRequest("request" + stem() + "_new"), newResponse("response" + stem() + "_new");
    request.use();
    response.use();
    const MqChannelPair old{request.identity, response.identity};

    struct Case {
        const char *what;
        uint32_t oldOwed;
        bool poisoned;
        const TestQueue *request;
        const TestQueue *response;
        bool known;
        uint32_t owed;
    };
    const Case cases[] = {
        {"the same pair", 2, false, &request, &response, true, 2},
        {"the same pair, a queue changed under a call", 2, true, &request, &response, false, 0},
        {"the response queue made anew, nothing owed", 0, false, &request, &newResponse, true, 0},
        {"the response queue made anew, replies owed", 1, false, &request, &newResponse, false, 0},
        {"the request queue made anew, replies owed", 1, false, &newRequest, &response, false, 0},
        {"both made anew, the new request queue unused", 3, false, &newRequest, &newResponse, true, 0},
        {"both made anew after a change under a call", 3, true, &newRequest, &newResponse, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MqOwedRecord record = {};
        mqSetOwed(&record, old, c.oldOwed);
        if (c.poisoned)
            mqForgetOwed(&record);
        uint32_t owed = 99;
        const char *why = nullptr;
        const MqChannelPair now{c.request->identity, c.response->identity};
        const MqHistory history = mqOwedOnPair(record, now, c.request->segment, c.response->segment, &owed, &why);
        EXPECT_EQ(history == MqHistory::known, c.known) << (why != nullptr ? why : "");
        if (c.known)
            EXPECT_EQ(owed, c.owed);
        else
            EXPECT_NE(why, nullptr);
    }
}

// With no count in the file, nothing is owed only while neither queue has
// carried a message that was taken: a response queue that carried replies
// may still be owed one, whatever request queue stands beside it.
TEST(MqOwed, AFileWithoutACountKnowsOnlyQueuesNothingWasTakenFrom)
{
    TestQueue request("request" + stem()), response("response" + stem());
    TestQueue newRequest("request" + stem() + "_new");
    const MqChannelPair pair{request.identity, response.identity};
    MqOwedRecord empty = {};
    uint32_t owed = 99;
    const char *why = nullptr;
    EXPECT_EQ(mqOwedOnPair(empty, pair, request.segment, response.segment, &owed, &why), MqHistory::known)
        << "a new channel";
    EXPECT_EQ(owed, 0u);
    {
        bip::message_queue library(bip::open_only, response.name.c_str());
        library.send("stray", 5, 0);
    }
    EXPECT_EQ(mqOwedOnPair(empty, pair, request.segment, response.segment, &owed, &why), MqHistory::known)
        << "a new channel with a stray waiting, which the call discards before it sends";
    response.use();
    const MqChannelPair beside{newRequest.identity, response.identity};
    EXPECT_EQ(mqOwedOnPair(empty, beside, newRequest.segment, response.segment, &owed, &why), MqHistory::unknown)
        << "a new request queue beside a response queue that carried replies";
    request.use();
    EXPECT_EQ(mqOwedOnPair(empty, pair, request.segment, response.segment, &owed, &why), MqHistory::unknown)
        << "the file was removed after calls";
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("file"), std::string::npos) << why;

    // The count that 1.2 kept, for the response queue alone.
    MqOwedRecordV1 old = {{'z', 'v', 'o', 'w', 'e', 'd', '1', '\0'},
                          response.identity.device,
                          response.identity.inode,
                          response.identity.bornSec,
                          response.identity.bornNsec,
                          4};
    MqOwedRecord upgraded = {};
    std::memcpy(&upgraded, &old, sizeof old);
    EXPECT_EQ(mqOwedOnPair(upgraded, pair, request.segment, response.segment, &owed, &why), MqHistory::known);
    EXPECT_EQ(owed, 4u) << "a channel in use across the upgrade keeps its count";
    mqSetOwed(&upgraded, pair, 3);
    EXPECT_EQ(mqOwedOnPair(upgraded, pair, request.segment, response.segment, &owed, &why), MqHistory::known);
    EXPECT_EQ(owed, 3u) << "and keeps it in the new form";
}

} // namespace
