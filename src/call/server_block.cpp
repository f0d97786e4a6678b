/*
 * Lets a server publish which pair of queues it serves and wake a call that sleeps until a reply
 * comes, through one block both share. The registration is written under a version counter, by
 * which mqServerOf detects a half-written one and answers 0. For replies, a call reads the counter
 * with mqRepliesSeen, looks at its queue, and only then sleeps in mqSleepOnReplies on the value
 * read, which mqServerReplied moves.
 */
#include "call/server_block.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

constexpr char kMagic[8] = {'z', 'v', 's', 'e', 'r', 'v', '1', '\0'};

template <typename T>
T load(const T &word)
{
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

template <typename T>
void store(T &word, T value)
{
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

MqIdentity loadIdentity(const MqIdentity &identity)
{
    return MqIdentity{load(identity.device), load(identity.inode), load(identity.bornSec), load(identity.bornNsec)};
}

void storeIdentity(MqIdentity &to, const MqIdentity &from)
{
    store(to.device, from.device);
    store(to.inode, from.inode);
    store(to.bornSec, from.bornSec);
    store(to.bornNsec, from.bornNsec);
}

bool hasLayout(const MqServerBlock &block)
{
    char magic[sizeof kMagic];
    for (size_t i = 0; i < sizeof magic; ++i)
        magic[i] = load(block.magic[i]);
    return std::memcmp(magic, kMagic, sizeof kMagic) == 0;
}

// No FUTEX_PRIVATE_FLAG is given, so waiter and waker may be different processes.
long futex(uint32_t *word, int operation, uint32_t value, const timespec *timeout)
{
    return ::syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

} // namespace

void mqServerRegister(MqServerBlock *block, const MqIdentity &request, const MqIdentity &response, pid_t pid) noexcept
{
    const uint32_t version = load(block->version);
    // Odd whatever was there: 4 gives 7 here and 8 at the end, and a 5 left by a writer killed
    // midway gives the same.
    __atomic_store_n(&block->version, (version | 1u) + 2u, __ATOMIC_RELAXED);
    // Pairs with the acquire fence in mqServerOf: a reader that saw one of the new fields then
    // finds the version moved.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (!hasLayout(*block))
        for (size_t i = 0; i < sizeof kMagic; ++i)
            store(block->magic[i], kMagic[i]);
    store(block->pid, static_cast<int32_t>(pid));
    storeIdentity(block->request, request);
    storeIdentity(block->response, response);
    __atomic_store_n(&block->version, (version | 1u) + 3u, __ATOMIC_RELEASE);
}

void mqServerLeave(MqServerBlock *block, pid_t pid) noexcept
{
    // Exchanged only if the pid is still the caller's, so a server that registered since keeps its
    // entry.
    int32_t expected = static_cast<int32_t>(pid);
    __atomic_compare_exchange_n(&block->pid, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

void mqForgetServer(MqServerBlock *block, pid_t pid) noexcept
{
    mqServerLeave(block, pid);
}

void mqServerReplied(MqServerBlock *block) noexcept
{
    // Bumped before the sleepers are looked at: a call that set its flag
    // after this look sleeps on a word that has moved, and returns at once.
    __atomic_add_fetch(&block->replies, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&block->sleepers, __ATOMIC_SEQ_CST) != 0)
        (void) futex(&block->replies, FUTEX_WAKE, INT_MAX, nullptr);
}

pid_t mqServerOf(const MqServerBlock &block, const MqIdentity &request, const MqIdentity &response) noexcept
{
    const uint32_t before = __atomic_load_n(&block.version, __ATOMIC_ACQUIRE);
    if ((before & 1u) != 0 || !hasLayout(block))
        return 0;
    const pid_t pid = load(block.pid);
    const bool same = loadIdentity(block.request) == request && loadIdentity(block.response) == response;
    // Keeps the field reads ahead of the second look at version; a registration begun in between
    // makes the two differ.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (load(block.version) != before || !same || pid <= 0)
        return 0;
    return pid;
}

uint32_t mqRepliesSeen(const MqServerBlock &block) noexcept
{
    return __atomic_load_n(&block.replies, __ATOMIC_SEQ_CST);
}

void mqSleepOnReplies(MqServerBlock *block, uint32_t seen, int64_t ns) noexcept
{
    if (ns <= 0)
        return;
    const timespec timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Raised before the wait, so that a server bumping the word later knows to wake. If replies
    // went from 7 to 8 since seen was read, FUTEX_WAIT returns at once.
    __atomic_store_n(&block->sleepers, 1u, __ATOMIC_SEQ_CST);
    (void) futex(&block->replies, FUTEX_WAIT, seen, &timeout);
    __atomic_store_n(&block->sleepers, 0u, __ATOMIC_RELAXED);
}
