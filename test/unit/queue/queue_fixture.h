// What the unit tests of the queue steps and of the call's waits share: a
// queue's own mapping, messages as they travel, and a fixture that makes
// queues of names of its own and removes them.
#ifndef ZOROVUDI_TEST_QUEUE_FIXTURE_H
#define ZOROVUDI_TEST_QUEUE_FIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "queue/segment.h"
#include "queue/transfer.h"

namespace bip = boost::interprocess;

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

inline void libraryPut(bip::message_queue &queue, const Message &m)
{
    ASSERT_TRUE(queue.try_send(m.bytes.data(), m.bytes.size(), m.priority));
}

inline Message libraryTake(bip::message_queue &queue)
{
    std::vector<char> buffer(queue.get_max_msg_size());
    bip::message_queue::size_type length = 0;
    unsigned int priority = 0;
    EXPECT_TRUE(queue.try_receive(buffer.data(), buffer.size(), length, priority));
    return Message{std::string(buffer.data(), length), priority};
}

// The module's own put and take of a whole message.
inline void modulePut(const MqSegment &segment, const std::string &bytes)
{
    bool wakeDeferred = true;
    ASSERT_EQ(mqPut(segment, bytes.data(), bytes.size(), &wakeDeferred), MqTransfer::done);
    EXPECT_FALSE(wakeDeferred);
}

inline Message moduleTake(const MqSegment &segment)
{
    std::vector<char> buffer(segment.maxMessageSize);
    size_t length = 0;
    unsigned int priority = 0;
    bool wakeDeferred = true;
    EXPECT_EQ(mqTake(segment, buffer.data(), buffer.size(), &length, &priority, &wakeDeferred), MqTransfer::done);
    EXPECT_FALSE(wakeDeferred);
    return Message{std::string(buffer.data(), length), priority};
}

// Bytes that show a shift or a cut: zeros and marks included.
inline std::string bytesOf(size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed) % 256);
    return bytes;
}

class MqQueueTest : public ::testing::Test {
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

#endif
