// The module's own put and take against the queue library itself: what one
// side puts the other takes, in the library's order, within the queue's
// limits. Then the faults that the library cannot survive: a header changed
// under the steps, and a condition variable with a killed waiter in it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "queue/clock.h"
#include "queue/lock.h"
#include "queue/segment.h"
#include "queue/transfer.h"
#include "queue/wake.h"

#include "queue_fixture.h"

namespace {

// Random puts and takes, each done by the module or by the library, on a
// queue small enough that its circular index wraps often; a twin queue on
// which the library does everything says what each take must give.
TEST_F(MqQueueTest, ModuleAndLibraryKeepTheLibrarysOrderInEitherDirection)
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
            // The module sends with priority 0 only; the library with any.
            const Message m{bytesOf(random() % (kMaxSize + 1), step),
                            byModule ? 0u : static_cast<unsigned>(random() % 4)};
            byModule ? modulePut(mapped.segment, m.bytes) : libraryPut(*queue, m);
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

TEST_F(MqQueueTest, FullAndEmptyQueuesAndLengthsBeyondTheLimitsAreRefused)
{
    auto queue = make(name("limits"), 2, 16);
    Mapped mapped(name("limits"));
    ASSERT_EQ(mapped.layout, MqLayout::ok);
    const MqSegment &segment = mapped.segment;
    std::vector<char> buffer(64);
    size_t length = 0;
    unsigned int priority = 0;
    bool wakeDeferred = false;

    EXPECT_EQ(mqTake(segment, buffer.data(), buffer.size(), &length, &priority, &wakeDeferred), MqTransfer::notReady);
    EXPECT_EQ(mqPut(segment, buffer.data(), 17, &wakeDeferred), MqTransfer::corrupt);
    EXPECT_EQ(mqPut(segment, buffer.data(), 16, &wakeDeferred), MqTransfer::done);
    EXPECT_EQ(mqPut(segment, buffer.data(), 0, &wakeDeferred), MqTransfer::done);
    EXPECT_EQ(mqPut(segment, buffer.data(), 1, &wakeDeferred), MqTransfer::notReady);
    EXPECT_EQ(queue->get_num_msg(), 2u);
    // A stored message longer than the buffer is never copied into it.
    EXPECT_EQ(mqTake(segment, buffer.data(), 15, &length, &priority, &wakeDeferred), MqTransfer::corrupt);
    EXPECT_EQ(mqTake(segment, buffer.data(), 16, &length, &priority, &wakeDeferred), MqTransfer::done);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(mqTake(segment, nullptr, 0, &length, &priority, &wakeDeferred), MqTransfer::done) << "dropped";
    EXPECT_EQ(queue->get_num_msg(), 0u);
}

// Whatever another process writes into the header after the queue was
// opened, the steps use the limits it was opened with: a change of the
// limits or of the mutex kind fails the step, counts and positions beyond
// them are corrupt, and nothing outside the object or beyond the caller's
// buffer is touched (the sanitizers watch the copies).
TEST_F(MqQueueTest, AHeaderChangedUnderTheStepsIsNeverTrusted)
{
    constexpr size_t kSlots = 3;
    constexpr size_t kSize = 24;
    auto queue = make(name("changed"), kSlots, kSize);
    Mapped mapped(name("changed"));
    ASSERT_EQ(mapped.layout, MqLayout::ok);
    MqSegment &segment = mapped.segment;
    MqHeader &header = *segment.header;
    modulePut(segment, "one");
    const std::vector<char> image(segment.base, segment.base + segment.size);
    using Size = decltype(header.m_cur_num_msg);
    const auto word = [](const Size &field) { return const_cast<Size *>(&field); };
    pthread_mutex_t &mutex = *segment.mutex;

    struct Case {
        const char *what;
        std::function<void()> change;
        MqTransfer put;
        MqTransfer take;
    };
    const Case cases[] = {
        {"a larger maximum size", [&] { *word(header.m_max_msg_size) = 1 << 20; }, MqTransfer::reshaped,
         MqTransfer::reshaped},
        {"more messages than made", [&] { *word(header.m_max_num_msg) = kSlots + 1; }, MqTransfer::reshaped,
         MqTransfer::reshaped},
        {"a robust mutex", [&] { mutex.__data.__kind |= 16; }, MqTransfer::reshaped, MqTransfer::reshaped},
        {"a count beyond the slots", [&] { header.m_cur_num_msg = kSlots + 1; }, MqTransfer::corrupt,
         MqTransfer::corrupt},
        {"a count that wraps", [&] { header.m_cur_num_msg = SIZE_MAX; }, MqTransfer::corrupt, MqTransfer::corrupt},
        {"a first position beyond the slots", [&] { header.m_cur_first_msg = kSlots; }, MqTransfer::corrupt,
         MqTransfer::corrupt},
        {"a stored length beyond the maximum",
         [&] { segment.index[(header.m_cur_first_msg + header.m_cur_num_msg - 1) % kSlots]->len = kSize + 1; },
         MqTransfer::done, MqTransfer::corrupt},
        {"an index entry pointing into the header",
         [&] {
             segment.index[(header.m_cur_first_msg + header.m_cur_num_msg - 1) % kSlots] =
                 reinterpret_cast<MqMessage *>(segment.base + kMqHeaderOffset);
         },
         MqTransfer::done, MqTransfer::corrupt},
        {"the free entry pointing outside",
         [&] {
             segment.index[(header.m_cur_first_msg + kSlots - 1) % kSlots] =
                 reinterpret_cast<MqMessage *>(segment.base + segment.size);
         },
         MqTransfer::corrupt, MqTransfer::done},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::memcpy(segment.base, image.data(), image.size());
        c.change();
        std::vector<char> buffer(kSize);
        size_t length = 0;
        unsigned int priority = 0;
        bool wakeDeferred = false;
        EXPECT_EQ(mqPut(segment, "two", 3, &wakeDeferred), c.put);
        std::memcpy(segment.base, image.data(), image.size());
        c.change();
        EXPECT_EQ(mqTake(segment, buffer.data(), buffer.size(), &length, &priority, &wakeDeferred), c.take);
        EXPECT_LE(length, kSize);
    }
    std::memcpy(segment.base, image.data(), image.size());
}

// glibc's condition variables after a waiter was killed inside one: a later
// signal that must close the dead waiter's group waits for it for good. The
// module's wake sees that state and defers instead of signalling, while
// signals that cannot wait still go out and wake a live waiter at once.
TEST_F(MqQueueTest, AWakeNeverWaitsForAWaiterThatWasKilled)
{
    struct Shared {
        pthread_mutex_t mutex;
        pthread_cond_t condition;
        int woken;
    };
    void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    Shared &shared = *new (memory) Shared{};
    pthread_mutexattr_t mutexAttributes;
    pthread_mutexattr_init(&mutexAttributes);
    pthread_mutexattr_setpshared(&mutexAttributes, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&shared.mutex, &mutexAttributes);
    pthread_condattr_t conditionAttributes;
    pthread_condattr_init(&conditionAttributes);
    pthread_condattr_setpshared(&conditionAttributes, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(&shared.condition, &conditionAttributes);

    // A waiter in its own process; it counts itself woken.
    const auto waiter = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            pthread_mutex_lock(&shared.mutex);
            pthread_cond_wait(&shared.condition, &shared.mutex);
            __atomic_add_fetch(&shared.woken, 1, __ATOMIC_SEQ_CST);
            pthread_mutex_unlock(&shared.mutex);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // waiting by now
        return pid;
    };
    const auto wokenWithin = [&](int expected) {
        for (int i = 0; i < 100 && __atomic_load_n(&shared.woken, __ATOMIC_SEQ_CST) < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return __atomic_load_n(&shared.woken, __ATOMIC_SEQ_CST) == expected;
    };

    EXPECT_FALSE(mqSignalCouldBlock(&shared.condition)) << "nobody waits";
    const pid_t live = waiter();
    EXPECT_EQ(mqWakeOne(&shared.condition), MqWake::woken);
    EXPECT_TRUE(wokenWithin(1));
    waitpid(live, nullptr, 0);

    const pid_t killed = waiter();
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    const pid_t second = waiter();
    EXPECT_EQ(mqWakeOne(&shared.condition), MqWake::woken) << "the group of both: the live one wakes";
    EXPECT_TRUE(wokenWithin(2));
    waitpid(second, nullptr, 0);
    const pid_t third = waiter();
    // This signal is owed to the dead waiter's group and lost there.
    EXPECT_EQ(mqWakeOne(&shared.condition), MqWake::woken);
    EXPECT_TRUE(mqSignalCouldBlock(&shared.condition)) << "the next signal must close the dead one's group";
    const int64_t start = mqNowNs();
    EXPECT_EQ(mqWakeOne(&shared.condition), MqWake::deferred);
    EXPECT_LT((mqNowNs() - start) / 1e6, 10.0);

    // What the module spares itself: the library's own signal in that state.
    const pid_t signaller = fork();
    if (signaller == 0) {
        pthread_cond_signal(&shared.condition);
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waitpid(signaller, nullptr, WNOHANG), 0) << "pthread_cond_signal still waits";
    kill(signaller, SIGKILL);
    waitpid(signaller, nullptr, 0);
    kill(third, SIGKILL);
    waitpid(third, nullptr, 0);
    munmap(memory, sizeof(Shared));
}

TEST_F(MqQueueTest, ThreadLivenessTellsTheLivingFromTheGone)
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
TEST_F(MqQueueTest, TheLayoutCheckRefusesWhatIsNoQueueOfThisLayout)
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
    const size_t mutexKindAt = at(&mapped.segment.mutex->__data.__kind);
    const uint64_t slotSize = mapped.segment.slotSize;

    struct Case {
        const char *what;
        size_t at;      // where the change goes (SIZE_MAX: none)
        uint64_t value; // written there, 4 bytes at offset 0 and at the mutex kind, 8 elsewhere
        size_t size;    // bytes passed (0: all)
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
        {"two index entries on one slot", firstEntryAt + 8, 0 - slotSize, 0, MqLayout::badGeometry},
        {"a robust mutex", mutexKindAt, 128 | 16, 0, MqLayout::badMutex},
        {"an error-checking mutex", mutexKindAt, 128 | 2, 0, MqLayout::badMutex},
        {"a mutex of this process only", mutexKindAt, 0, 0, MqLayout::badMutex},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t size = c.size != 0 ? c.size : image.size();
        // The bytes end exactly where the size ends, so a read beyond shows
        // under the sanitizers.
        std::unique_ptr<char[]> bytes(new char[size]);
        std::memcpy(bytes.get(), image.data(), size);
        if (c.at == 0 || c.at == mutexKindAt) {
            const uint32_t word = static_cast<uint32_t>(c.value);
            std::memcpy(bytes.get() + c.at, &word, sizeof word);
        } else if (c.at != SIZE_MAX) {
            // Offset pointers hold the distance to what they point at, so
            // adding to one moves its target (the second entry moved by a
            // slot backwards points where the first does).
            uint64_t word = c.value;
            if (c.at == indexAt || c.at == firstEntryAt || c.at == firstEntryAt + 8) {
                std::memcpy(&word, bytes.get() + c.at, sizeof word);
                word += c.value;
            }
            std::memcpy(bytes.get() + c.at, &word, sizeof word);
        }
        MqSegment segment;
        EXPECT_EQ(mqCheckLayout(bytes.get(), size, &segment), c.expected);
    }
}

} // namespace