// The worker of one database: sends its committed calls after commit in the
// order of their ids, a batch at a time, and writes back what became of
// each. Between batches it runs nothing; with nothing due for
// zorovudi.after_commit_idle it leaves, and the next commit that queues a
// call (or the launcher, when queued work or retention comes due) starts one
// again.

#include "after_commit.h"
#include "after_commit_batch.h"
#include "after_commit_send.h"
#include "after_commit_sent.h"

extern "C" {
#include "access/xact.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lmgr.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "tcop/tcopprot.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
}

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// A batch is about this much sending, so that little waits marked sending
// behind a slow server; at most kBatchMost requests.
constexpr double kBatchMs = 20.0;
constexpr int kBatchMost = 64;
// Outcomes are written at least this often while a batch is sent.
constexpr int64 kFlushUs = 10 * 1000;
// Retention deletes this many rows a transaction.
constexpr int kDeleteBatch = 500;
constexpr int64 kRetentionEveryUs = 1000 * 1000;
// A channel whose request could not be sent is paused, from the first to
// the longest pause, doubling.
constexpr int64 kChannelPauseFirstMs = 50;
constexpr int64 kChannelPauseMostMs = 2000;
constexpr int kChannelsKept = 256;
// While another database waits for a worker, one with work to send leaves
// after this long.
constexpr int64 kTurnUs = 5 * 1000 * 1000;
// After an error of its own the worker waits this long.
constexpr long kErrorPauseMs = 1000;
// Advisory-lock class of the worker's lock on its database (the channels'
// is 3): two workers never serve one database.
constexpr uint16 kWorkerLockClass = 4;

volatile std::sig_atomic_t terminating = 0;

void onTerminate(SIGNAL_ARGS)
{
    const int saved = errno;
    // Ends any wait at its next look at interrupts, as a cancel does; the
    // worker then leaves without an error.
    terminating = 1;
    InterruptPending = true;
    QueryCancelPending = true;
    SetLatch(MyLatch);
    errno = saved;
}

int slotIndex = -1;
Oid database = InvalidOid;
MemoryContext batchContext = nullptr;

struct Channel {
    char *name;
    TimestampTz pausedUntil;
    int64 pauseMs;
};
Channel channels[kChannelsKept];
int channelCount = 0;
MemoryContext channelContext = nullptr;

double averageSendMs = 1.0;
// Picks look above the last id picked, and from the start (for requests
// that committed after higher ids, and those queued again) when that finds
// nothing or at least this often: dead index entries of requests sent gather
// at the start until vacuum removes them. While a channel is paused, or a
// request went back to the queue unsent, every pick looks from the start
// (0), so that each channel's requests still go in the order of their ids.
int64 cursor = 0;
TimestampTz lastFullLook = 0;
constexpr int64 kFullLookEveryUs = 100 * 1000;
uint64 sentSinceFlush = 0;
bool sentAny = false;
// A batch is marked sending and its outcomes are not all written.
bool batchOpen = false;
TimestampTz nextRetention = 0;

AcSlot *mySlot(void)
{
    return &acShared->slots[slotIndex];
}

bool askedToLeave(void)
{
    if (terminating)
        return true;
    LWLockAcquire(acLock, LW_SHARED);
    const bool leave = mySlot()->database == database && (mySlot()->leave || mySlot()->blocked);
    LWLockRelease(acLock);
    return leave;
}

void noteError(const char *text)
{
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    if (mySlot()->database == database) {
        snprintf(mySlot()->lastError, kAcErrorRoom, "%s", text);
        mySlot()->lastErrorAt = GetCurrentTimestamp();
    }
    LWLockRelease(acLock);
}

// Leaves the slot: due again at dueAt (0: none) unless a commit woke it.
void leaveSlot(TimestampTz dueAt, bool due)
{
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    AcSlot *slot = mySlot();
    if (slot->database == database && slot->workerPid == MyProcPid) {
        slot->worker = AcWorker::none;
        slot->workerProc = -1;
        slot->workerPid = 0;
        if (slot->wake || slot->leave) {
            slot->wanted = true;
            slot->dueAt = 0;
        } else {
            slot->wanted = due;
            slot->dueAt = dueAt;
        }
        if (!slot->wanted && !slot->blocked && slot->lastErrorAt == 0)
            slot->database = InvalidOid;
    }
    const int launcher = acShared->launcherProc;
    LWLockRelease(acLock);
    acSetLatchOf(launcher);
}

void atExit(int, Datum)
{
    // Reached when the worker did not leave its slot itself (a FATAL): the
    // launcher tries again later.
    leaveSlot(GetCurrentTimestamp() + 10 * 1000 * 1000, true);
}

[[noreturn]] void leave(TimestampTz dueAt, bool due)
{
    AbortOutOfAnyTransaction();
    // With every outcome written, the record of the batch is no longer
    // needed; one left in the middle of a batch stays for the next worker.
    if (!batchOpen)
        acSentRemove(database);
    pgstat_report_stat(true);
    leaveSlot(dueAt, due);
    proc_exit(0);
}

bool takeWake(void)
{
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    const bool woken = mySlot()->wake;
    mySlot()->wake = false;
    LWLockRelease(acLock);
    return woken;
}

bool woken(void)
{
    LWLockAcquire(acLock, LW_SHARED);
    const bool wake = mySlot()->wake || mySlot()->leave || mySlot()->blocked;
    LWLockRelease(acLock);
    return wake || terminating;
}

Channel *channelOf(const char *name, bool make)
{
    for (int i = 0; i < channelCount; ++i)
        if (strcmp(channels[i].name, name) == 0)
            return &channels[i];
    if (!make)
        return nullptr;
    if (channelCount == kChannelsKept) {
        // The one paused least long goes.
        int least = 0;
        for (int i = 1; i < channelCount; ++i)
            if (channels[i].pausedUntil < channels[least].pausedUntil)
                least = i;
        pfree(channels[least].name);
        channels[least] = channels[--channelCount];
    }
    Channel *channel = &channels[channelCount++];
    channel->name = MemoryContextStrdup(channelContext, name);
    channel->pausedUntil = 0;
    channel->pauseMs = 0;
    return channel;
}

void forgetChannel(const char *name)
{
    Channel *channel = channelOf(name, false);
    if (channel == nullptr)
        return;
    pfree(channel->name);
    *channel = channels[--channelCount];
}

void pauseChannel(const char *name)
{
    Channel *channel = channelOf(name, true);
    channel->pauseMs = channel->pauseMs == 0 ? kChannelPauseFirstMs : Min(channel->pauseMs * 2, kChannelPauseMostMs);
    channel->pausedUntil = GetCurrentTimestamp() + channel->pauseMs * 1000;
}

// The channels paused now, and those whose pause is over but whose last
// request could not be sent: one request of each goes first.
AcChannels currentChannels(TimestampTz now, TimestampTz *pausedUntil)
{
    AcChannels out = {};
    out.paused = static_cast<const char **>(palloc(sizeof(char *) * Max(channelCount, 1)));
    out.probing = static_cast<const char **>(palloc(sizeof(char *) * Max(channelCount, 1)));
    *pausedUntil = 0;
    for (int i = 0; i < channelCount; ++i) {
        if (channels[i].pausedUntil > now) {
            out.paused[out.pausedCount++] = channels[i].name;
            if (*pausedUntil == 0 || channels[i].pausedUntil < *pausedUntil)
                *pausedUntil = channels[i].pausedUntil;
        } else {
            out.probing[out.probingCount++] = channels[i].name;
        }
    }
    return out;
}

void beforePut(void *argument)
{
    acSentMark(*static_cast<const int64 *>(argument));
}

// What an attempt that was (or may have been) sent leaves: the request is
// sent again after a growing pause while attempts are left.
void sentAndFailed(const AcRequest &r, const char *finalState, const AcSendOutcome &sent, AcOutcome *o)
{
    o->attempts = r.attempts;
    snprintf(o->sqlstate, sizeof o->sqlstate, "%s", unpack_sql_state(sent.sqlerrcode));
    o->message = pstrdup(sent.message);
    if (r.attempts < r.maxAttempts) {
        o->state = "queued";
        o->notBefore = GetCurrentTimestamp() + acRetryPauseMs(r.attempts) * 1000;
    } else {
        o->state = finalState;
        o->finished = true;
    }
}

// Queued again as it was: it was never sent.
void notSent(const AcRequest &r, AcOutcome *o)
{
    o->state = "queued";
    o->attempts = r.attempts - 1;
}

// Sends one request; false when the worker is to leave (the outcome is
// written either way).
bool sendOne(const AcRequest &r, AcOutcome *o, bool *channelDown)
{
    memset(o, 0, sizeof *o);
    o->id = r.id;
    AcSendOutcome sent;
    const TimestampTz start = GetCurrentTimestamp();
    MemoryContext batch = CurrentMemoryContext;
    SetCurrentStatementStartTimestamp();
    StartTransactionCommand();
    // The reply outlives the transaction, which only holds the locks.
    MemoryContextSwitchTo(batch);
    acSendRequest(r.channel, r.request, r.requestLength, r.timeoutMs, !r.byteaForm, beforePut,
                  const_cast<int64 *>(&r.id), &sent);
    if (sent.raised)
        AbortCurrentTransaction();
    else
        CommitTransactionCommand();
    MemoryContextSwitchTo(batch);
    sentSinceFlush += sent.sent ? 1 : 0;
    const double tookMs = static_cast<double>(GetCurrentTimestamp() - start) / 1000.0;
    averageSendMs = 0.8 * averageSendMs + 0.2 * tookMs;

    switch (sent.end) {
    case AcSendEnd::replied:
        o->state = "done";
        o->attempts = r.attempts;
        o->finished = true;
        o->reply = sent.reply;
        o->replyLength = sent.replyLength;
        forgetChannel(r.channel);
        break;
    case AcSendEnd::failed:
        sentAndFailed(r, "failed", sent, o);
        o->reply = sent.reply; // a text reply not valid in the encoding
        o->replyLength = sent.replyLength;
        forgetChannel(r.channel);
        break;
    case AcSendEnd::timedOut:
        sentAndFailed(r, "timed_out", sent, o);
        forgetChannel(r.channel);
        break;
    case AcSendEnd::notSent:
        // The server is down, a queue is not trusted, the channel stayed
        // busy: the request waits, and so do the channel's others.
        notSent(r, o);
        snprintf(o->sqlstate, sizeof o->sqlstate, "%s", unpack_sql_state(sent.sqlerrcode));
        o->message = pstrdup(sent.message);
        noteError(sent.message);
        pauseChannel(r.channel);
        *channelDown = true;
        break;
    case AcSendEnd::interrupted:
        if (!sent.sent) {
            notSent(r, o);
        } else {
            sentAndFailed(r, "unknown", sent, o);
            o->message = "the worker was stopped while it waited for the reply: whether the application server "
                         "took the request is not known";
        }
        if (terminating || askedToLeave())
            return false;
        break;
    }
    return true;
}

int batchLimit(void)
{
    const double fits = kBatchMs / Max(averageSendMs, 0.001);
    return fits >= kBatchMost ? kBatchMost : fits < 1.0 ? 1 : static_cast<int>(fits);
}

void flush(const AcOutcome *outcomes, int count)
{
    if (count == 0)
        return;
    if (!acWriteOutcomes(outcomes, count)) {
        // The extension is gone, and its rows with it.
        batchOpen = false;
        leave(0, false);
    }
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    mySlot()->sent += sentSinceFlush;
    LWLockRelease(acLock);
    sentSinceFlush = 0;
    acWakeWaiters(database);
}

// Picks, marks and sends one batch; gives how many requests it picked.
int runBatch(void)
{
    MemoryContextReset(batchContext);
    MemoryContext previous = MemoryContextSwitchTo(batchContext);
    TimestampTz pausedUntil = 0;
    const AcChannels current = currentChannels(GetCurrentTimestamp(), &pausedUntil);
    AcRequest *requests = nullptr;
    int count = 0;
    uint32 xid = InvalidTransactionId;
    const TimestampTz now = GetCurrentTimestamp();
    bool full = cursor == 0 || channelCount > 0 || now - lastFullLook >= kFullLookEveryUs;
    for (;;) {
        if (full)
            lastFullLook = now;
        if (!acPickBatch(&current, full ? 0 : cursor, batchLimit(), batchContext, &requests, &count, &xid))
            leave(0, false);
        if (count > 0 || full)
            break;
        full = true;
    }
    MemoryContextSwitchTo(batchContext);
    if (count == 0) {
        MemoryContextSwitchTo(previous);
        return 0;
    }
    int64 highest = requests[count - 1].id;
    pgstat_report_activity(STATE_RUNNING, "sending calls after commit");
    batchOpen = true;
    (void) acSentBegin(database, xid);
    AcOutcome *outcomes = static_cast<AcOutcome *>(palloc0(sizeof(AcOutcome) * count));
    const char **down = static_cast<const char **>(palloc(sizeof(char *) * count));
    int downCount = 0;
    int flushed = 0;
    TimestampTz firstUnflushed = 0;
    bool leaving = false;
    for (int i = 0; i < count; ++i) {
        const AcRequest &r = requests[i];
        bool isDown = leaving;
        for (int d = 0; d < downCount && !isDown; ++d)
            isDown = strcmp(down[d], r.channel) == 0;
        if (isDown || (leaving = leaving || askedToLeave())) {
            memset(&outcomes[i], 0, sizeof outcomes[i]);
            outcomes[i].id = r.id;
            notSent(r, &outcomes[i]);
        } else {
            bool channelDown = false;
            leaving = !sendOne(r, &outcomes[i], &channelDown);
            if (channelDown)
                down[downCount++] = r.channel;
        }
        const TimestampTz sentAt = GetCurrentTimestamp();
        if (firstUnflushed == 0)
            firstUnflushed = sentAt;
        if (sentAt - firstUnflushed >= kFlushUs && i + 1 < count) {
            flush(outcomes + flushed, i + 1 - flushed);
            MemoryContextSwitchTo(batchContext);
            flushed = i + 1;
            firstUnflushed = 0;
        }
    }
    flush(outcomes + flushed, count - flushed);
    batchOpen = false;
    for (int i = 0; i < count; ++i)
        if (strcmp(outcomes[i].state, "queued") == 0 && outcomes[i].notBefore == 0)
            highest = 0;
    cursor = channelCount > 0 ? 0 : highest;
    MemoryContextSwitchTo(previous);
    if (leaving)
        leave(0, true);
    return count;
}

void deleteFinished(void)
{
    const TimestampTz now = GetCurrentTimestamp();
    if (now < nextRetention)
        return;
    int deleted = 0;
    if (!acDeleteFinished(now - static_cast<TimestampTz>(acRetentionSeconds) * USECS_PER_SEC, kDeleteBatch, &deleted))
        leave(0, false);
    // A full batch: more are due, deleted between the batches of requests.
    nextRetention = deleted == kDeleteBatch ? 0 : now + kRetentionEveryUs;
}

// With nothing to send now: when work comes due (0: none known).
TimestampTz nextDue(void)
{
    MemoryContextReset(batchContext);
    MemoryContext previous = MemoryContextSwitchTo(batchContext);
    TimestampTz pausedUntil = 0;
    const AcChannels current = currentChannels(GetCurrentTimestamp(), &pausedUntil);
    TimestampTz queuedDue = 0;
    TimestampTz oldestFinished = 0;
    if (!acNextDue(&current, &queuedDue, &oldestFinished))
        leave(0, false);
    MemoryContextSwitchTo(previous);
    TimestampTz due = queuedDue;
    if (pausedUntil != 0 && (due == 0 || pausedUntil < due))
        due = pausedUntil;
    if (oldestFinished != 0) {
        // Retention runs at most every kRetentionEveryUs.
        const TimestampTz expiry =
            Max(oldestFinished + static_cast<TimestampTz>(acRetentionSeconds) * USECS_PER_SEC, nextRetention);
        if (due == 0 || expiry < due)
            due = expiry;
    }
    return due;
}

void sleepFor(long milliseconds)
{
    pgstat_report_stat(true);
    pgstat_report_activity(STATE_IDLE, nullptr);
    const int events =
        WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, Max(milliseconds, 1), PG_WAIT_EXTENSION);
    if (events & WL_LATCH_SET)
        ResetLatch(MyLatch);
}

void settleLeftSending(void)
{
    int settled = 0;
    if (!acRecover(&settled))
        leave(0, false);
    batchOpen = false;
}

// One turn: what a crash or an error left, the next batch, retention; then,
// with nothing sent, a sleep until work comes due, a commit wakes it, or it
// leaves.
void turn(bool *settled, TimestampTz *idleSince)
{
    if (ConfigReloadPending) {
        ConfigReloadPending = false;
        ProcessConfigFile(PGC_SIGHUP);
    }
    if (askedToLeave())
        leave(0, true);
    (void) takeWake();
    if (!*settled) {
        settleLeftSending();
        *settled = true;
    }
    const int picked = runBatch();
    deleteFinished();
    bool othersWaiting = false;
    LWLockAcquire(acLock, LW_SHARED);
    othersWaiting = acShared->othersWaiting;
    const TimestampTz started = mySlot()->startedAt;
    LWLockRelease(acLock);
    if (picked > 0 || nextRetention == 0) {
        sentAny = sentAny || picked > 0;
        *idleSince = GetCurrentTimestamp();
        if (othersWaiting && *idleSince - started >= kTurnUs)
            leave(0, true);
        return;
    }
    const TimestampTz due = nextDue();
    const TimestampTz now = GetCurrentTimestamp();
    if (due != 0 && due <= now)
        return;
    if (woken())
        return;
    const TimestampTz idleEnd = *idleSince + static_cast<TimestampTz>(acIdleSeconds) * USECS_PER_SEC;
    // A worker that has sent nothing (one of those the launcher starts in
    // every database at its own start) does not stay.
    if (!sentAny || now >= idleEnd || othersWaiting)
        leave(due, due != 0);
    const TimestampTz until = due != 0 && due < idleEnd ? due : idleEnd;
    sleepFor(static_cast<long>((until - now + 999) / 1000));
    CHECK_FOR_INTERRUPTS();
}

// Connects, or leaves when the slot is not this worker's to take.
void claimSlot(Datum argument)
{
    slotIndex = DatumGetInt32(argument);
    memcpy(&database, MyBgworkerEntry->bgw_extra, sizeof database);
    if (acShared == nullptr || slotIndex < 0 || slotIndex >= kAcSlots || !OidIsValid(database))
        proc_exit(0);
    LWLockAcquire(acLock, LW_EXCLUSIVE);
    AcSlot *slot = mySlot();
    const bool ours = slot->database == database && slot->worker == AcWorker::starting;
    const bool go = ours && !slot->blocked && !slot->leave;
    if (go) {
        slot->worker = AcWorker::connecting;
        slot->workerPid = MyProcPid;
    } else if (ours) {
        slot->worker = AcWorker::none;
    }
    const int launcher = acShared->launcherProc;
    LWLockRelease(acLock);
    if (!go) {
        acSetLatchOf(launcher);
        proc_exit(0);
    }
    before_shmem_exit(atExit, 0);
    BackgroundWorkerInitializeConnectionByOid(database, InvalidOid, 0);

    LWLockAcquire(acLock, LW_EXCLUSIVE);
    slot->worker = AcWorker::running;
    slot->workerProc = acMyProc();
    slot->startedAt = GetCurrentTimestamp();
    LWLockRelease(acLock);
}

void takeDatabaseLock(void)
{
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, MyDatabaseId, 0, 0, kWorkerLockClass);
    StartTransactionCommand();
    const LockAcquireResult got = LockAcquire(&tag, ExclusiveLock, true, true);
    CommitTransactionCommand();
    if (got == LOCKACQUIRE_NOT_AVAIL)
        leave(0, false);
}

} // namespace

extern "C" void kavrin_after_commit_worker_main(Datum argument)
{
    pqsignal(SIGTERM, onTerminate);
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    BackgroundWorkerUnblockSignals();
    claimSlot(argument);
    takeDatabaseLock();

    // The worker's own queries see only the catalog's names, and the marks
    // that a request is sending are on disk before it is sent.
    SetConfigOption("search_path", "pg_catalog, pg_temp", PGC_SUSET, PGC_S_OVERRIDE);
    // Plans that follow the indexes whatever the table's statistics say (a
    // queue is often far from what was last analyzed): no scan of the whole
    // table, the next requests read in the order of the ids, not sorted, and
    // a batch's outcomes joined to its rows by a hash, not row by row.
    static const char *const methods[] = {"enable_seqscan", "enable_sort", "enable_nestloop"};
    for (const char *method : methods)
        SetConfigOption(method, "off", PGC_SUSET, PGC_S_OVERRIDE);
    if (synchronous_commit < SYNCHRONOUS_COMMIT_LOCAL_FLUSH)
        SetConfigOption("synchronous_commit", "on", PGC_SUSET, PGC_S_OVERRIDE);
    SetConfigOption("application_name", "zorovudi after-commit worker", PGC_USERSET, PGC_S_OVERRIDE);
    batchContext = AllocSetContextCreate(TopMemoryContext, "zorovudi after-commit batch", ALLOCSET_DEFAULT_SIZES);
    channelContext = AllocSetContextCreate(TopMemoryContext, "zorovudi after-commit channels", ALLOCSET_SMALL_SIZES);

    bool settled = false;
    TimestampTz idleSince = GetCurrentTimestamp();
    for (;;) {
        MemoryContext context = CurrentMemoryContext;
        PG_TRY();
        {
            turn(&settled, &idleSince);
        }
        PG_CATCH();
        {
            HOLD_INTERRUPTS();
            MemoryContextSwitchTo(context);
            if (terminating || askedToLeave()) {
                FlushErrorState();
                RESUME_INTERRUPTS();
                leave(0, true);
            }
            // An error of the worker's own (not of a request's, which its
            // row holds): reported, kept for the view, and the rows it left
            // sending settled again.
            ErrorData *error = CopyErrorData();
            EmitErrorReport();
            FlushErrorState();
            noteError(error->message != nullptr ? error->message : "error");
            FreeErrorData(error);
            AbortOutOfAnyTransaction();
            QueryCancelPending = false;
            settled = false;
            RESUME_INTERRUPTS();
            sleepFor(kErrorPauseMs);
        }
        PG_END_TRY();
    }
}
