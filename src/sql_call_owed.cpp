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

// An entry with a count of 0 is free.
struct OwedEntry {
    MqIdentity queue;
    uint64 channelHash;
    uint32 owed;
};

struct OwedTable {
    LWLock *lock;
    OwedEntry entries[kOwedChannels];
};

OwedTable *table = nullptr;
shmem_request_hook_type previousRequestHook = nullptr;
shmem_startup_hook_type previousStartupHook = nullptr;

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

// The entry for the queue: the hint if it still holds it, else a search.
OwedEntry *find(const MqIdentity *queue, int *entry)
{
    if (*entry >= 0 && *entry < kOwedChannels) {
        OwedEntry *hinted = &table->entries[*entry];
        if (hinted->owed != 0 && hinted->queue == *queue)
            return hinted;
    }
    for (int i = 0; i < kOwedChannels; ++i) {
        OwedEntry *candidate = &table->entries[i];
        if (candidate->owed != 0 && candidate->queue == *queue) {
            *entry = i;
            return candidate;
        }
    }
    return nullptr;
}

// A free entry; failing that, one left by this channel's earlier queues: a
// server that re-created its queues owes nothing on the new ones, so the
// count of the old ones, whose replies nobody can take any more, goes.
OwedEntry *claim(const MqIdentity *queue, uint64 channelHash, int *entry)
{
    int chosen = *entry >= 0 && *entry < kOwedChannels && table->entries[*entry].owed == 0 ? *entry : -1;
    for (int i = 0; chosen < 0 && i < kOwedChannels; ++i)
        if (table->entries[i].owed == 0)
            chosen = i;
    for (int i = 0; chosen < 0 && i < kOwedChannels; ++i)
        if (table->entries[i].channelHash == channelHash)
            chosen = i;
    if (chosen < 0)
        return nullptr;
    OwedEntry *claimed = &table->entries[chosen];
    claimed->queue = *queue;
    claimed->channelHash = channelHash;
    claimed->owed = 0;
    *entry = chosen;
    return claimed;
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

bool owedRepliesAdd(const MqIdentity *queue, uint64 channelHash, int delta, int *entry, uint32 *before)
{
    *before = 0;
    if (table == nullptr)
        return true;
    bool done = true;
    LWLockAcquire(table->lock, LW_EXCLUSIVE);
    OwedEntry *owed = find(queue, entry);
    if (owed == nullptr && delta > 0)
        owed = claim(queue, channelHash, entry);
    if (owed != nullptr) {
        *before = owed->owed;
        // A count never goes below 0: a reply taken after the counts were
        // lost (a crash restart) owes nothing.
        owed->owed = delta < 0 && owed->owed < static_cast<uint32>(-delta) ? 0 : owed->owed + delta;
    } else {
        done = delta <= 0;
    }
    LWLockRelease(table->lock);
    return done;
}

int64 owedRepliesOf(const MqIdentity *queue)
{
    if (table == nullptr)
        return -1;
    int entry = -1;
    LWLockAcquire(table->lock, LW_SHARED);
    const OwedEntry *owed = find(queue, &entry);
    const int64 count = owed != nullptr ? owed->owed : 0;
    LWLockRelease(table->lock);
    return count;
}
