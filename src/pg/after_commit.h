// Calls after commit: what the enqueueing functions, the launcher and the
// workers share. A request is a row of kavrin_after_commit_calls written in
// the caller's transaction; a commit that queued one wakes its database's
// worker (or the launcher, which starts one); the worker sends the committed
// requests over the call bridge and writes their outcome back.
//
// Shared memory (only when the library is preloaded) holds a slot a database
// with work: which database, its worker's process and state, whether a
// commit woke it, when its next work comes due, and its last error. Nothing
// read from it is used before it is checked (a slot's index, a process
// number, a database oid).
#ifndef ZOROVUDI_PG_AFTER_COMMIT_H
#define ZOROVUDI_PG_AFTER_COMMIT_H

#include "frame.h"

extern "C" {
#include "datatype/timestamp.h"
#include "storage/lwlock.h"
}

// The table's and the functions' names, as the version script makes them.
constexpr const char *kAcTable = "kavrin_after_commit_calls";
constexpr const char *kAcExtension = "zorovudi";
// The LISTEN channel on which a finished request's id is sent.
constexpr const char *kAcNotifyChannel = "kavrin_call_result";

// Databases that can have a worker, or wait for one, at once.
constexpr int kAcSlots = 128;
constexpr size_t kAcErrorRoom = 256;

enum class AcWorker : uint32 {
    none,       // no worker
    starting,   // the launcher registered one
    connecting, // it is connecting to its database
    running,
};

struct AcSlot {
    Oid database; // InvalidOid: a free slot
    bool wanted;  // work is due at dueAt: the launcher starts a worker then
    bool wake;    // a commit queued work since the worker last looked
    bool blocked; // a statement needs the database free of workers
    bool leave;   // the worker is asked to leave
    AcWorker worker;
    int workerProc; // its PGPROC's number once running, -1 before
    int workerPid;
    TimestampTz dueAt; // 0: now
    TimestampTz startedAt;
    uint64 sent;
    TimestampTz lastErrorAt;
    char lastError[kAcErrorRoom];
};

struct AcShared {
    int launcherProc; // -1: no launcher yet
    int launcherPid;
    bool sweep;         // slots ran out: every database is looked at
    bool othersWaiting; // a database waits for a worker: idle ones leave
    AcSlot slots[kAcSlots];
    // A backend waiting in kavrin_call_result: the database it waits in,
    // indexed by its PGPROC's number (0: not waiting).
    int waiterCount;
    Oid waiters[FLEXIBLE_ARRAY_MEMBER];
};

// NULL unless the library was preloaded.
extern AcShared *acShared;
extern LWLock *acLock;

// Settings.
extern int acMaxWorkers;
extern int acRetentionSeconds;
extern int acIdleSeconds;

// _PG_init: the settings, the hooks, the launcher when preloading.
void afterCommitInit(void);

// The PGPROC number of this process.
int acMyProc(void);

// Sets the latch of a process by its PGPROC number, checked against the
// server's count; a number out of range is ignored.
void acSetLatchOf(int proc);

// Slot of the database, or -1; with claim, a free one is taken for it (-1
// when none is free). Caller holds acLock exclusively.
int acFindSlot(Oid database, bool claim);

// Marks the database's work due now and wakes its worker, or the launcher.
// Never raises: called from the commit callback.
void acWakeDatabase(Oid database);

// Sets the latches of the backends waiting for a result in the database.
void acWakeWaiters(Oid database);

// This transaction queued a request (or commits a prepared one): its commit
// wakes the database's worker.
void acNoteQueued(void);

// This transaction finished a request (a cancel): its commit wakes the
// backends waiting for results.
void acNoteFinished(void);

// The backend waits for a result in the database (InvalidOid: no more).
void acSetWaiting(Oid database);

// _PG_init, preloading: the shared memory's hooks.
void acSharedInit(void);

// The background workers' entry points (bgw_function_name).
extern "C" {
PGDLLEXPORT void kavrin_after_commit_launcher(Datum argument);
PGDLLEXPORT void kavrin_after_commit_worker_main(Datum argument);
}

// Leaves a database free of workers for a statement that needs it so (DROP,
// CREATE ... TEMPLATE, ALTER ... RENAME or SET TABLESPACE): none is started,
// the running one is asked to leave and waited for (a few seconds at most).
// Gives the slot held blocked, or -1.
int acHoldDatabase(Oid database);
// Ends the hold; with dropped, the database is gone and so is its slot.
void acReleaseDatabase(int slot, Oid database, bool dropped);

// Retry pauses: the first, and the most any pause grows to.
constexpr int64 kAcRetryPauseMs = 100;
constexpr int64 kAcRetryPauseMaxMs = 5 * 60 * 1000;

// The pause before attempt `attempts + 1`, growing with each.
int64 acRetryPauseMs(int attempts);

#endif
