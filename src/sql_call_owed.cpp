#include "sql_call_owed.h"

extern "C" {
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
}

namespace {

constexpr const char *kTrancheName = "zorovudi";
constexpr const char *kTableName = "zorovudi owed replies";

// An entry, once assigned, stays with its queue (also at a count of 0) until
// another queue needs it: lookup and assignment happen under one exclusive
// lock, so a queue has at most one entry, and a backend that remembers which
// entry its channel had finds it again with one comparison.
struct OwedEntry {
    MqIdentity queue;
    uint64 channelHash;
    uint32 owed;
    bool assigned;
};

struct OwedTable {
    LWLock *lock;
    OwedEntry entries[kOwedChannels];
};

OwedTable *table = nullptr;
shmem_request_hook_type previousRequestHook = nullptr;
shmem_startup_hook_type previousStartupHook = nullptr;

// The entry each of this backend's recent channels had, by channel hash.
constexpr int kRemembered = 16;
struct Remembered {
    uint64 channelHash;
    int entry; // -1: none
};
Remembered remembered[kRemembered] = {};
int nextRemembered = 0;

int rememberedEntry(uint64 channelHash)
{
    for (const Remembered &r : remembered)
        if (r.entry > 0 && r.channelHash == channelHash)
            return r.entry - 1;
    return -1;
}

void remember(uint64 channelHash, int entry)
{
    for (Remembered &r : remembered)
        if (r.channelHash == channelHash && r.entry > 0) {
            r.entry = entry + 1;
            return;
        }
    remembered[nextRemembered] = Remembered{channelHash, entry + 1};
    nextRemembered = (nextRemembered + 1) % kRemembered;
}

void requestOwedTable(void)
{
    if (previousRequestHook != nullptr)
        previousRequestHook();
    RequestAddinShmemSpace(sizeof(OwedTable));
    RequestNamedLWLockTranche(kTrancheName, 1);
}

void startOwedTable(void)
{
    if (previousStartupHook != nullptr)
        previousStartupHook();
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    OwedTable *shared = static_cast<OwedTable *>(ShmemInitStruct(kTableName, sizeof(OwedTable), &found));
    if (!found) {
        memset(shared, 0, sizeof(OwedTable));
        shared->lock = &(GetNamedLWLockTranche(kTrancheName))->lock;
    }
    LWLockRelease(AddinShmemInitLock);
    table = shared;
}

bool holds(int entry, const MqIdentity *queue)
{
    const OwedEntry &candidate = table->entries[entry];
    return candidate.assigned && candidate.queue == *queue;
}

// The queue's entry: the remembered one if it still holds it, else a search.
int find(const MqIdentity *queue, int hint)
{
    if (hint >= 0 && hint < kOwedChannels && holds(hint, queue))
        return hint;
    for (int i = 0; i < kOwedChannels; ++i)
        if (holds(i, queue))
            return i;
    return -1;
}

// An entry for a queue that has none: one never used; failing that, one
// whose queue owes nothing; failing that, one left by this channel's earlier
// queues (a server that re-created its queues owes nothing on the new ones,
// and nobody can take the replies of the old ones any more).
int claim(const MqIdentity *queue, uint64 channelHash)
{
    int chosen = -1;
    for (int i = 0; chosen < 0 && i < kOwedChannels; ++i)
        if (!table->entries[i].assigned)
            chosen = i;
    for (int i = 0; chosen < 0 && i < kOwedChannels; ++i)
        if (table->entries[i].owed == 0)
            chosen = i;
    for (int i = 0; chosen < 0 && i < kOwedChannels; ++i)
        if (table->entries[i].channelHash == channelHash)
            chosen = i;
    if (chosen < 0)
        return -1;
    table->entries[chosen] = OwedEntry{*queue, channelHash, 0, true};
    return chosen;
}

} // namespace

void owedRepliesInit(void)
{
    if (!process_shared_preload_libraries_in_progress)
        return;
    previousRequestHook = shmem_request_hook;
    shmem_request_hook = requestOwedTable;
    previousStartupHook = shmem_startup_hook;
    shmem_startup_hook = startOwedTable;
}

bool owedRepliesKept(void)
{
    return table != nullptr;
}

bool owedRepliesAdd(const MqIdentity *queue, uint64 channelHash, int delta, uint32 *before)
{
    *before = 0;
    if (table == nullptr)
        return true;
    const int hint = rememberedEntry(channelHash);
    LWLockAcquire(table->lock, LW_EXCLUSIVE);
    int entry = find(queue, hint);
    if (entry < 0 && delta > 0)
        entry = claim(queue, channelHash);
    if (entry >= 0) {
        OwedEntry &owed = table->entries[entry];
        *before = owed.owed;
        // A count never goes below 0: a reply taken after the counts were
        // lost (a crash restart) owes nothing.
        owed.owed = delta < 0 && owed.owed < static_cast<uint32>(-delta) ? 0 : owed.owed + delta;
    }
    LWLockRelease(table->lock);
    if (entry >= 0 && entry != hint)
        remember(channelHash, entry);
    return entry >= 0 || delta <= 0;
}

int64 owedRepliesOf(const MqIdentity *queue)
{
    if (table == nullptr)
        return -1;
    LWLockAcquire(table->lock, LW_SHARED);
    const int entry = find(queue, -1);
    const int64 count = entry >= 0 ? table->entries[entry].owed : 0;
    LWLockRelease(table->lock);
    return count;
}
