// The channel listing: what each queue holds, read without its mutex, so a
// held one shows its holder instead of making the listing wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "call/inspect.h"
#include "call/names.h"
#include "queue/segment.h"

namespace bip = boost::interprocess;

namespace {

// Every queue name carries the process id, so test binaries running side by side do not meet, and
// the tests can pick their own channels out of a listing that covers the whole machine.
class MqInspectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefix_ = "zorovudi_unit_" + std::to_string(getpid()) + "_inspect_";
        // SIGALRM ends the process by default, so a listing that waited for the mutex held below
        // would kill the binary after 30 seconds instead of hanging it.
        alarm(30);
    }

    void TearDown() override
    {
        alarm(0);
        // Removing a name that does not exist returns false and does not throw, so a test that
        // stopped halfway is still cleared away.
        for (const std::string &name : made_)
            bip::message_queue::remove(name.c_str());
    }

    // The shared memory object stays after the local handle closes, until TearDown removes it by
    // name. Sending blocks on a full queue, so messages must not exceed maxMessages, and maxSize
    // must be at least 1.
    void makeQueue(const std::string &name, size_t maxMessages, size_t maxSize, size_t messages, bool everyone = false)
    {
        // Noted before the creation, so that the name is removed even if a later step throws.
        made_.push_back(name);
        bip::permissions permissions(0600);
        if (everyone)
            permissions.set_unrestricted();
        bip::message_queue queue(bip::create_only, name.c_str(), maxMessages, maxSize, permissions);
        for (size_t i = 0; i < messages; ++i)
            queue.send("m", 1, 0);
    }

    void makeNotAQueue(const std::string &name)
    {
        made_.push_back(name);
        // The library's queue names go without the slash that shm_open wants, so this makes an
        // object exactly where a queue of that name would be, and TearDown removes it the same
        // way.
        const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "not a queue, only some bytes", 28), 28);
        close(fd);
    }

    // The listed channels of this test, by name without the prefix.
    std::vector<MqChannelFacts> ours(const std::vector<MqChannelFacts> &all) const
    {
        // The copies keep the order of the listing, which the test relies on when it compares by
        // index.
        std::vector<MqChannelFacts> found;
        for (const MqChannelFacts &facts : all)
            if (std::strncmp(facts.channel, prefix_.c_str(), prefix_.size()) == 0)
                found.push_back(facts);
        return found;
    }

    std::string prefix_;
    std::vector<std::string> made_;
};

TEST_F(MqInspectTest, ListsEachChannelWithBothQueuesAndWhatTheyHold)
{
    const std::string full = prefix_ + "full", empty = prefix_ + "empty", locked = prefix_ + "locked",
                      odd = prefix_ + "odd", half = prefix_ + "half", wide = prefix_ + "wide";
    // Filled to its maximum, 2 of 2, and the numbers differ between request and response, so that
    // swapped queues or swapped fields would show.
    makeQueue(requestQueueName(full.c_str()), 2, 100, 2);
    makeQueue(responseQueueName(full.c_str()), 3, 200, 1);
    makeQueue(requestQueueName(empty.c_str()), 5, 10, 0);
    makeQueue(responseQueueName(empty.c_str()), 6, 20, 0);
    makeQueue(requestQueueName(locked.c_str()), 4, 64, 1);
    makeQueue(responseQueueName(locked.c_str()), 4, 64, 0);
    makeNotAQueue(requestQueueName(odd.c_str()));
    makeQueue(responseQueueName(odd.c_str()), 1, 8, 0);
    makeQueue(requestQueueName(half.c_str()), 1, 8, 0);       // no response queue: not a channel
    makeQueue(requestQueueName(wide.c_str()), 1, 8, 1, true); // anyone may write to it: not read
    makeQueue(responseQueueName(wide.c_str()), 1, 8, 0);

    // Another thread holds the locked channel's request queue meanwhile.
    bip::shared_memory_object object(bip::open_only, requestQueueName(locked.c_str()).c_str(), bip::read_write);
    // A mapping of the same object gives the thread the queue's real mutex. The segment points
    // into this region, so the region must live until the thread has let the mutex go.
    bip::mapped_region region(object, bip::read_write);
    MqSegment segment;
    ASSERT_EQ(mqCheckLayout(static_cast<char *>(region.get_address()), region.get_size(), &segment), MqLayout::ok);
    // Serves both as the signal that the mutex is held and as the expected lockedBy: 0 until then,
    // afterwards the thread's own id, which is not the process id.
    std::atomic<pid_t> holder{0};
    std::atomic<bool> done{false};
    std::thread holding([&] {
        pthread_mutex_lock(segment.mutex);
        // Set only after the lock is taken, so the main thread cannot list while the mutex is
        // still free.
        holder = gettid();
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_unlock(segment.mutex);
    });
    while (holder == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Other programs' channels are listed too, hence far more room than this test's own channels
    // need.
    std::vector<MqChannelFacts> all(4096);
    const size_t count = mqListChannels(all.data(), all.size());
    // The return value counts all channels, even those that found no room. Growing the vector to
    // such a count would add blank entries, so this is checked first.
    ASSERT_LE(count, all.size());
    all.resize(count);
    done = true;
    holding.join();

    const std::vector<MqChannelFacts> listed = ours(all);
    // Must stop the test on a mismatch, since the loop below uses the same index for the listed
    // channels and the expected rows.
    ASSERT_EQ(listed.size(), 5u); // in the order of the names: empty, full, locked, odd, wide
    // In each pair, index 0 is the request queue and index 1 the response queue.
    struct Expected {
        std::string channel;
        bool trusted[2];
        bool readable[2];
        uint64_t facts[2][3]; // messages, max messages, max message size
        pid_t lockedBy[2];
    };
    // Trusted and readable differ in the odd row: its owner and mode are accepted, but its bytes
    // are no queue. The locked row still expects 1 message of 4, read while the mutex is held.
    const Expected expected[] = {
        {empty, {true, true}, {true, true}, {{0, 5, 10}, {0, 6, 20}}, {0, 0}},
        {full, {true, true}, {true, true}, {{2, 2, 100}, {1, 3, 200}}, {0, 0}},
        {locked, {true, true}, {true, true}, {{1, 4, 64}, {0, 4, 64}}, {holder.load(), 0}},
        {odd, {true, true}, {false, true}, {{0, 0, 0}, {0, 1, 8}}, {0, 0}},
        {wide, {false, true}, {false, true}, {{0, 0, 0}, {0, 1, 8}}, {0, 0}},
    };
    for (size_t i = 0; i < listed.size(); ++i) {
        const Expected &e = expected[i];
        SCOPED_TRACE(e.channel);
        EXPECT_EQ(listed[i].channel, e.channel);
        const MqQueueFacts *queues[2] = {&listed[i].request, &listed[i].response};
        for (int q = 0; q < 2; ++q) {
            SCOPED_TRACE(q == 0 ? "request" : "response");
            EXPECT_EQ(queues[q]->owner, getuid());
            EXPECT_EQ(queues[q]->trusted, e.trusted[q]);
            ASSERT_EQ(queues[q]->readable, e.readable[q]);
            // The zeros in the rows of unreadable queues only fill the table and are not compared.
            // The owner is checked above even for these.
            if (!e.readable[q])
                continue;
            EXPECT_EQ(queues[q]->messages, e.facts[q][0]);
            EXPECT_EQ(queues[q]->maxMessages, e.facts[q][1]);
            EXPECT_EQ(queues[q]->maxMessageSize, e.facts[q][2]);
            EXPECT_EQ(queues[q]->lockedBy, e.lockedBy[q]);
        }
    }

    // Too little room: the count of all (others' channels may come and go
    // meanwhile), and nothing written past the room.
    std::vector<MqChannelFacts> one(2);
    // Room for two entries, of which the call is told of one. The first and last bytes of the
    // second show whether it was written.
    std::memset(&one[1], 0x5A, sizeof one[1]);
    EXPECT_GE(mqListChannels(one.data(), 1), listed.size());
    const unsigned char *guard = reinterpret_cast<const unsigned char *>(&one[1]);
    EXPECT_EQ(guard[0], 0x5A);
    EXPECT_EQ(guard[sizeof one[1] - 1], 0x5A);
}

// The listing reads headers from the files, never through a mapping: an
// object that shrinks and grows while it is listed cannot fault it.
TEST_F(MqInspectTest, AQueueThatShrinksWhileListedCannotFaultTheListing)
{
    const std::string flip = prefix_ + "flip";
    makeQueue(requestQueueName(flip.c_str()), 4, 64, 0);
    makeQueue(responseQueueName(flip.c_str()), 4, 64, 0);
    MqQueueFacts facts;
    // Shows that the queue is readable at rest, so the loop below starts from a queue the listing
    // really reads.
    ASSERT_TRUE(mqInspectQueue(requestQueueName(flip.c_str()).c_str(), &facts));
    const int fd = shm_open(("/" + requestQueueName(flip.c_str())).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    // A full copy of the valid queue, so that each round of the flipper can bring it back whole.
    std::vector<char> image(status.st_size);
    ASSERT_EQ(pread(fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
    std::atomic<bool> done{false};
    // Between the two calls the object is empty or partly written. Touching a mapped page beyond
    // the end of the file would raise SIGBUS.
    std::thread flipper([&] {
        while (!done) {
            (void) ftruncate(fd, 0);
            (void) pwrite(fd, image.data(), image.size(), 0);
        }
    });
    std::vector<MqChannelFacts> all(4096);
    // The results are ignored because the queue may be in either state at each pass; surviving all
    // 2000 passes is the test.
    for (int i = 0; i < 2000; ++i)
        mqListChannels(all.data(), all.size());
    // The thread must be joined before the descriptor is closed, or it could go on writing to a
    // closed or reused number.
    done = true;
    flipper.join();
    close(fd);
}

} // namespace
