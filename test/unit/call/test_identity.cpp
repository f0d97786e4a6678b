// A queue's identity, as the kept handles judge it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "call/identity.h"
#include "../queue/queue_fixture.h"

namespace {

class MqIdentityTest : public MqQueueTest {};

// The kept handle on a queue must outlive writes through it: the first write
// through a new mapping of a tmpfs object sets its change time, so an
// identity holding that time would reopen the queue at every call.
TEST_F(MqIdentityTest, AQueuesIdentityOutlivesWritesThroughANewMapping)
{
    auto queue = make(name("identity"), 4, 4096);
    MqObjectStat before;
    ASSERT_TRUE(mqStatObject(name("identity").c_str(), &before));
    {
        Mapped mapped(name("identity"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        modulePut(mapped.segment, bytesOf(4096, 1));
        modulePut(mapped.segment, bytesOf(4096, 2));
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
