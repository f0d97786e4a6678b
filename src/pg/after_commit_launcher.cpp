// The launcher: one background worker of the cluster, connected to no
// database (it reads the shared catalog pg_database only), that starts a
// worker for each database whose work is due, up to
// zorovudi.after_commit_workers at once. At its start (the server's start,
// a crash restart, a promotion) shared memory knows of no work, so it gives
// every database a worker once, which leaves at once where nothing is queued.

#include "after_commit.h"

extern "C" {
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/xact.h"
#include "catalog/pg_database.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
}

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The longest the launcher sleeps without a wake; a worker that could not be
// registered (max_worker_processes) is tried again this soon; one that stopped
// without ever running is started again this late.
constexpr long kLongestSleepMs = 60000;
constexpr int64 kRegisterRetryMs = 1000;
constexpr int64 kFailedStartPauseMs = 10000;

volatile std::sig_atomic_t terminating = 0;

void onTerminate(SIGNAL_ARGS)
{
    const int saved = errno;
    terminating = 1;
    SetLatch(MyLatch);
    errno = saved;
}

BackgroundWorkerHandle *handles[kAcSlots];

void atExit(int, Datum)
{
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    if (acShared->launcherPid == MyProcPid) {
        acShared->launcherProc = -1;
        acShared->launcherPid = 0;
    }
    LWLockRelease(acLock);
}

// Whether a database can have a worker: it takes connections, is no
// template and is not half dropped.
bool served(Form_pg_database database)
{
    return database->datallowconn && !database->datistemplate && !database_is_invalid_form(database);
}

// The databases that can have a worker, as the catalog says now; each one
// given to `found`.
template <typename Found>
void eachServedDatabase(Found found)
{
    StartTransactionCommand();
    (void) GetTransactionSnapshot();
    Relation relation = table_open(DatabaseRelationId, AccessShareLock);
    TableScanDesc scan = table_beginscan_catalog(relation, 0, nullptr);
    HeapTuple tuple;
    while ((tuple = heap_getnext(scan, ForwardScanDirection)) != nullptr) {
        Form_pg_database database = reinterpret_cast<Form_pg_database>(GETSTRUCT(tuple));
        if (served(database))
            found(database->oid);
    }
    table_endscan(scan);
    table_close(relation, AccessShareLock);
    CommitTransactionCommand();
}

// Every served database is due; false when slots ran out on the way.
bool sweep(void)
{
    bool complete = true;
    eachServedDatabase([&](Oid database) {
        LWLockAcquire(acLock, LW_EXCLUSIVE);
        const int index = acFindSlot(database, true);
        if (index < 0) {
            complete = false;
        } else if (!acShared->slots[index].wanted) {
            acShared->slots[index].wanted = true;
            acShared->slots[index].dueAt = 0;
        }
        LWLockRelease(acLock);
    });
    return complete;
}

bool stillServed(Oid wanted)
{
    bool found = false;
    eachServedDatabase([&](Oid database) { found = found || database == wanted; });
    return found;
}

// Reaps the workers that stopped. One that left its slot as a worker
// stopped without leaving it properly (it failed to start, or died of an
// error): its database is tried again later.
void reap(void)
{
    for (int i = 0; i < kAcSlots; ++i) {
        if (handles[i] == nullptr)
            continue;
        pid_t pid = 0;
        const BgwHandleStatus status = GetBackgroundWorkerPid(handles[i], &pid);
        if (status == BGWH_POSTMASTER_DIED)
            proc_exit(1);
        if (status != BGWH_STOPPED)
            continue;
        pfree(handles[i]);
        handles[i] = nullptr;
        LWLockAcquire(acLock, LW_EXCLUSIVE);
        AcSlot *slot = &acShared->slots[i];
        if (slot->database != InvalidOid && slot->worker != AcWorker::none) {
            slot->worker = AcWorker::none;
            slot->workerProc = -1;
            slot->workerPid = 0;
            slot->wanted = true;
            slot->dueAt = GetCurrentTimestamp() + kFailedStartPauseMs * 1000;
        }
        LWLockRelease(acLock);
    }
}

bool startWorker(int index, Oid database)
{
    BackgroundWorker worker;
    memset(&worker, 0, sizeof worker);
    snprintf(worker.bgw_name, BGW_MAXLEN, "zorovudi after-commit worker of database %u", database);
    snprintf(worker.bgw_type, BGW_MAXLEN, "zorovudi after-commit worker");
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
    worker.bgw_restart_time = BGW_NEVER_RESTART;
    snprintf(worker.bgw_library_name, BGW_MAXLEN, "zorovudi");
    snprintf(worker.bgw_function_name, BGW_MAXLEN, "kavrin_after_commit_worker_main");
    worker.bgw_main_arg = Int32GetDatum(index);
    memcpy(worker.bgw_extra, &database, sizeof database);
    worker.bgw_notify_pid = MyProcPid;
    return RegisterDynamicBackgroundWorker(&worker, &handles[index]);
}

// Starts the workers that are due, as many as the setting lets run; gives
// how long to sleep until the next comes due.
long startDue(void)
{
    const TimestampTz now = GetCurrentTimestamp();
    TimestampTz next = now + static_cast<TimestampTz>(kLongestSleepMs) * 1000;
    for (;;) {
        int due = -1;
        Oid database = InvalidOid;
        int running = 0;
        bool waiting = false;
        LWLockAcquire(acLock, LW_EXCLUSIVE);
        for (int i = 0; i < kAcSlots; ++i) {
            const AcSlot &slot = acShared->slots[i];
            if (slot.database == InvalidOid)
                continue;
            if (slot.worker != AcWorker::none || handles[i] != nullptr) {
                ++running;
                continue;
            }
            if (!slot.wanted || slot.blocked)
                continue;
            if (slot.dueAt > now) {
                next = Min(next, slot.dueAt);
                continue;
            }
            waiting = true;
            if (due < 0) {
                due = i;
                database = slot.database;
            }
        }
        const bool start = due >= 0 && running < acMaxWorkers;
        const bool othersWaiting = waiting && !start;
        // Workers that sleep with nothing to send are woken to see that
        // another database waits, and leave.
        int idle[kAcSlots];
        int idleCount = 0;
        if (othersWaiting && !acShared->othersWaiting)
            for (const AcSlot &slot : acShared->slots)
                if (slot.database != InvalidOid && slot.worker == AcWorker::running)
                    idle[idleCount++] = slot.workerProc;
        acShared->othersWaiting = othersWaiting;
        if (start)
            acShared->slots[due].worker = AcWorker::starting;
        LWLockRelease(acLock);
        for (int i = 0; i < idleCount; ++i)
            acSetLatchOf(idle[i]);
        if (!start)
            break;

        const bool servedNow = stillServed(database);
        const bool started = servedNow && startWorker(due, database);
        LWLockAcquire(acLock, LW_EXCLUSIVE);
        AcSlot *slot = &acShared->slots[due];
        if (!started && slot->database == database && slot->worker == AcWorker::starting) {
            slot->worker = AcWorker::none;
            if (!servedNow) {
                // Dropped, or no longer taking connections.
                slot->database = InvalidOid;
                slot->wanted = false;
            } else {
                // All of max_worker_processes are taken: the view says so.
                slot->dueAt = now + kRegisterRetryMs * 1000;
                next = Min(next, slot->dueAt);
                snprintf(slot->lastError, kAcErrorRoom,
                         "no background worker could be started (max_worker_processes is %d); trying again",
                         max_worker_processes);
                slot->lastErrorAt = now;
            }
        }
        LWLockRelease(acLock);
        if (!started && handles[due] != nullptr) {
            pfree(handles[due]);
            handles[due] = nullptr;
        }
    }
    return static_cast<long>(Max((next - now) / 1000, 1));
}

} // namespace

extern "C" void kavrin_after_commit_launcher(Datum)
{
    pqsignal(SIGTERM, onTerminate);
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    BackgroundWorkerUnblockSignals();
    if (acShared == nullptr)
        proc_exit(1);
    BackgroundWorkerInitializeConnection(nullptr, nullptr, 0);

    LWLockAcquire(acLock, LW_EXCLUSIVE);
    acShared->launcherProc = acMyProc();
    acShared->launcherPid = MyProcPid;
    LWLockRelease(acLock);
    before_shmem_exit(atExit, 0);

    bool sweepDue = true;
    for (;;) {
        // Exit 1, not 0: a worker that exits 0 is never started again, not
        // even after a crash restart.
        if (terminating)
            proc_exit(1);
        if (ConfigReloadPending) {
            ConfigReloadPending = false;
            ProcessConfigFile(PGC_SIGHUP);
        }
        LWLockAcquire(acLock, LW_EXCLUSIVE);
        sweepDue = sweepDue || acShared->sweep;
        acShared->sweep = false;
        LWLockRelease(acLock);
        if (sweepDue)
            sweepDue = !sweep();
        reap();
        const long sleepMs = startDue();
        const int events =
            WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, sleepMs, PG_WAIT_EXTENSION);
        if (events & WL_LATCH_SET)
            ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();
    }
}
