// Calls after commit: the shared memory of the cluster (a slot a database
// with work, the waiters for results), waking a database's worker, and
// holding a database free of workers for a statement that needs it so.

#include "after_commit.h"
#include "after_commit_sent.h"

extern "C" {
#include "miscadmin.h"
#include "pgstat.h"
#include "port/atomics.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "storage/shmem.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
}

#include <csignal>
#include <cstring>

AcShared *acShared = nullptr;
LWLock *acLock = nullptr;

namespace {

constexpr const char *kShmemName = "zorovudi calls after commit";
constexpr const char *kTrancheName = "zorovudi calls after commit";

// A statement that needs its database free of workers waits this long at
// most for the worker to leave, then goes on (and the server says the
// database is in use).
constexpr int kHoldWaitMs = 10000;
constexpr int kHoldPollMs = 10;

shmem_request_hook_type previousShmemRequest = nullptr;
shmem_startup_hook_type previousShmemStartup = nullptr;

// A backend's PGPROC number is below MaxBackends, and only backends wait
// for results.
int waiterCount(void)
{
    return MaxBackends;
}

Size sharedSize(void)
{
    return add_size(offsetof(AcShared, waiters), mul_size(sizeof(Oid), static_cast<Size>(waiterCount())));
}

void requestShared(void)
{
    if (previousShmemRequest != nullptr)
        previousShmemRequest();
    RequestAddinShmemSpace(sharedSize());
    RequestNamedLWLockTranche(kTrancheName, 1);
}

void freeSlot(AcSlot *slot)
{
    memset(slot, 0, sizeof *slot);
    slot->workerProc = -1;
}

void startShared(void)
{
    if (previousShmemStartup != nullptr)
        previousShmemStartup();
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    AcShared *shared = static_cast<AcShared *>(ShmemInitStruct(kShmemName, sharedSize(), &found));
    if (!found) {
        memset(shared, 0, sharedSize());
        shared->launcherProc = -1;
        for (AcSlot &slot : shared->slots)
            freeSlot(&slot);
        shared->waiterCount = waiterCount();
    }
    LWLockRelease(AddinShmemInitLock);
    acLock = &(GetNamedLWLockTranche(kTrancheName))->lock;
    acShared = shared;
}

bool validSlot(int slot)
{
    return slot >= 0 && slot < kAcSlots;
}

} // namespace

void acSharedInit(void)
{
    previousShmemRequest = shmem_request_hook;
    shmem_request_hook = requestShared;
    previousShmemStartup = shmem_startup_hook;
    shmem_startup_hook = startShared;
}

int acMyProc(void)
{
#if PG_VERSION_NUM >= 170000
    return MyProcNumber;
#else
    return MyProc != nullptr ? MyProc->pgprocno : -1;
#endif
}

void acSetLatchOf(int proc)
{
    if (proc < 0 || ProcGlobal == nullptr || static_cast<uint32>(proc) >= ProcGlobal->allProcCount)
        return;
    SetLatch(&GetPGProcByNumber(proc)->procLatch);
}

int acFindSlot(Oid database, bool claim)
{
    int free = -1;
    int idle = -1;
    for (int i = 0; i < kAcSlots; ++i) {
        const AcSlot &slot = acShared->slots[i];
        if (slot.database == database)
            return i;
        if (free < 0 && slot.database == InvalidOid)
            free = i;
        // A slot kept only for its last error is taken when none is free.
        if (idle < 0 && !slot.wanted && !slot.blocked && slot.worker == AcWorker::none)
            idle = i;
    }
    if (free < 0)
        free = idle;
    if (!claim || free < 0)
        return -1;
    AcSlot *slot = &acShared->slots[free];
    freeSlot(slot);
    slot->database = database;
    return free;
}

void acWakeDatabase(Oid database)
{
    if (acShared == nullptr || !OidIsValid(database))
        return;
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    int proc = acShared->launcherProc;
    const int index = acFindSlot(database, true);
    if (index < 0) {
        // Every slot is taken: the launcher looks at every database once
        // one is free again.
        acShared->sweep = true;
    } else {
        AcSlot *slot = &acShared->slots[index];
        slot->wanted = true;
        slot->wake = true;
        slot->dueAt = 0;
        if (slot->worker == AcWorker::running)
            proc = slot->workerProc;
    }
    LWLockRelease(acLock);
    acSetLatchOf(proc);
}

void acWakeWaiters(Oid database)
{
    if (acShared == nullptr)
        return;
    // Pairs with the barrier of a waiter that wrote its entry and then read
    // the table: either it reads what was committed before this, or it is
    // seen here.
    pg_memory_barrier();
    const int count = Min(acShared->waiterCount, waiterCount());
    for (int i = 0; i < count; ++i) {
        if (acShared->waiters[i] == database)
            acSetLatchOf(i);
    }
}

void acSetWaiting(Oid database)
{
    if (acShared == nullptr)
        return;
    const int proc = acMyProc();
    if (proc < 0 || proc >= Min(acShared->waiterCount, waiterCount()))
        return;
    if (acShared->waiters[proc] == database)
        return;
    acShared->waiters[proc] = database;
    pg_memory_barrier();
}

int64 acRetryPauseMs(int attempts)
{
    int64 pause = kAcRetryPauseMs;
    for (int i = 1; i < attempts && pause < kAcRetryPauseMaxMs; ++i)
        pause *= 2;
    return Min(pause, kAcRetryPauseMaxMs);
}

int acHoldDatabase(Oid database)
{
    if (acShared == nullptr || !OidIsValid(database))
        return -1;
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    const int index = acFindSlot(database, true);
    if (index >= 0) {
        acShared->slots[index].blocked = true;
        acShared->slots[index].leave = true;
    }
    LWLockRelease(acLock);
    if (index < 0)
        return -1;

    // A worker that is running is told by a cancel, which ends any wait it
    // is in (a reply, a lock); one still connecting sees the flag once it is
    // connected, and one not yet started sees it before it connects.
    int signalled = 0;
    for (int waited = 0; waited < kHoldWaitMs; waited += kHoldPollMs) {
        LWLockAcquire(acLock, LW_SHARED);
        const AcSlot slot = acShared->slots[index];
        LWLockRelease(acLock);
        if (slot.database != database || slot.worker == AcWorker::none)
            break;
        if (slot.worker == AcWorker::running && slot.workerPid > 0 && slot.workerPid != signalled &&
            slot.workerProc >= 0 && static_cast<uint32>(slot.workerProc) < ProcGlobal->allProcCount &&
            GetPGProcByNumber(slot.workerProc)->pid == slot.workerPid) {
            kill(slot.workerPid, SIGINT);
            signalled = slot.workerPid;
        }
        const int events =
            WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, kHoldPollMs, PG_WAIT_EXTENSION);
        if (events & WL_LATCH_SET)
            ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();
    }
    return index;
}

void acReleaseDatabase(int index, Oid database, bool dropped)
{
    if (acShared == nullptr || !validSlot(index))
        return;
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    AcSlot *slot = &acShared->slots[index];
    if (slot->database == database) {
        if (dropped && slot->worker == AcWorker::none) {
            freeSlot(slot);
        } else {
            slot->blocked = false;
            slot->leave = false;
            if (!slot->wanted && slot->worker == AcWorker::none)
                freeSlot(slot);
        }
    }
    const int launcher = acShared->launcherProc;
    LWLockRelease(acLock);
    if (dropped)
        acSentRemove(database);
    acSetLatchOf(launcher);
}
