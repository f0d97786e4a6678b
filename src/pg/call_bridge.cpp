#include "call/trust.h"
#include "queue/clock.h"

#include "call_bridge.h"

extern "C" {
#include "common/hashfn.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/postmaster.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/pmsignal.h"
#include "storage/fd.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timeout.h"
#include "utils/varlena.h"
#include "utils/wait_event.h"
}

#include <pwd.h>
#include <sys/prctl.h>

#include <climits>
#include <csignal>
#include <cstring>

namespace {

// Advisory-lock class for channels: pg_advisory_lock and its kin use 1 and 2,
// so no user lock can collide with a channel's.
constexpr uint16 kChannelLockClass = 3;

// A call that ran out of zorovudi.call_timeout; a queue whose mutex a dead
// process holds; a queue made anew or changed under a waiting call.
#define ERRCODE_ZOROVUDI_CALL_TIMEOUT MAKE_SQLSTATE('5', '7', 'Z', '0', '1')
#define ERRCODE_ZOROVUDI_QUEUE_ABANDONED MAKE_SQLSTATE('5', '8', 'Z', '0', '1')
#define ERRCODE_ZOROVUDI_QUEUE_CHANGED MAKE_SQLSTATE('5', '8', 'Z', '0', '2')
// The replies owed on a channel are not known: calls on it could take
// another call's reply.
#define ERRCODE_ZOROVUDI_OWED_UNKNOWN MAKE_SQLSTATE('5', '8', 'Z', '0', '3')

int callTimeoutMs = 0;
char *queueOwners = nullptr;

// The owners that zorovudi.queue_owners names, resolved when it is set.
struct QueueOwners {
    size_t count;
    uid_t uids[kMqMaxTrustedOwners];
};

bool checkQueueOwners(char **newValue, void **extra, GucSource source)
{
    char *names = pstrdup(*newValue);
    List *list = NIL;
    if (!SplitGUCList(names, ',', &list)) {
        GUC_check_errdetail("List syntax is invalid.");
        return false;
    }
    if (list_length(list) > static_cast<int>(kMqMaxTrustedOwners)) {
        GUC_check_errdetail("At most %zu users can be named.", kMqMaxTrustedOwners);
        return false;
    }
    QueueOwners owners = {};
    ListCell *cell;
    foreach (cell, list) {
        const char *name = static_cast<const char *>(lfirst(cell));
        struct passwd entry;
        struct passwd *found = nullptr;
        char buffer[1024];
        if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
            GUC_check_errdetail("There is no operating-system user \"%s\".", name);
            return false;
        }
        owners.uids[owners.count++] = found->pw_uid;
    }
    void *kept = gucExtraAlloc(sizeof owners);
    if (kept == nullptr)
        return false;
    std::memcpy(kept, &owners, sizeof owners);
    *extra = kept;
    return true;
}

void assignQueueOwners(const char *newValue, void *extra)
{
    const QueueOwners *owners = static_cast<const QueueOwners *>(extra);
    mqSetTrustedOwners(owners->uids, owners->count);
}

// The wait for a channel's lock is the server's own and only an interrupt
// ends it: while a call waits there, its timeout raises a cancel, and this
// flag tells that cancel from the user's.
TimeoutId channelWaitTimeout = MAX_TIMEOUTS; // registered at the first use
volatile std::sig_atomic_t waitingForChannel = 0;
volatile std::sig_atomic_t channelWaitTimedOut = 0;

void channelWaitTimeoutHandler(void)
{
    if (!waitingForChannel)
        return;
    channelWaitTimedOut = 1;
    InterruptPending = true;
    QueryCancelPending = true;
}

// One lock per channel name for the whole cluster (database 0).
LOCKTAG channelLockTag(uint64 channelHash)
{
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, InvalidOid, static_cast<uint32>(channelHash >> 32), static_cast<uint32>(channelHash),
                         kChannelLockClass);
    return tag;
}

// Takes the channel's lock in the lock manager, waiting at most until
// deadlineNs (0: no limit); false when the time ran out first.
bool lockInCluster(LOCKTAG *tag, int64 deadlineNs)
{
    if (deadlineNs == 0) {
        (void) LockAcquire(tag, ExclusiveLock, false, false);
        return true;
    }
    if (LockAcquire(tag, ExclusiveLock, false, true) != LOCKACQUIRE_NOT_AVAIL)
        return true;
    const int64 leftNs = deadlineNs - mqNowNs();
    if (leftNs <= 0)
        return false;
    if (channelWaitTimeout == MAX_TIMEOUTS)
        channelWaitTimeout = RegisterTimeout(USER_TIMEOUT, channelWaitTimeoutHandler);

    MemoryContext context = CurrentMemoryContext;
    volatile bool timedOut = false;
    channelWaitTimedOut = 0;
    enable_timeout_after(channelWaitTimeout, static_cast<int>((leftNs + 999999) / 1000000));
    waitingForChannel = 1;
    PG_TRY();
    {
        (void) LockAcquire(tag, ExclusiveLock, false, false);
    }
    PG_CATCH();
    {
        waitingForChannel = 0;
        disable_timeout(channelWaitTimeout, false);
        if (!channelWaitTimedOut)
            PG_RE_THROW();
        // The cancel that ended the wait was the timeout's, and the lock
        // manager has left the wait (ProcessInterrupts cleans it up before it
        // raises): the caller reports the timeout instead.
        MemoryContextSwitchTo(context);
        FlushErrorState();
        timedOut = true;
    }
    PG_END_TRY();
    waitingForChannel = 0;
    disable_timeout(channelWaitTimeout, false);
    if (timedOut)
        return false;
    if (channelWaitTimedOut) {
        // It fired as the lock was granted: the cancel it raised is taken
        // back, and the time is up.
        QueryCancelPending = false;
        LockRelease(tag, ExclusiveLock, false);
        return false;
    }
    return true;
}

const char *waitedFor(Waited waited)
{
    switch (waited) {
    case Waited::channel:
        return "for its channel";
    case Waited::send:
        return "to send its request";
    case Waited::owedReplies:
        return "for the replies owed to earlier calls";
    case Waited::discard:
        return "for the queue's mutex";
    case Waited::reply:
        break;
    }
    return "for its reply";
}

// A sleep between steps: at least a millisecond in the latch; shorter ones
// as a plain sleep, which any signal (an interrupt, the postmaster's death)
// cuts short.
void sleepBetweenSteps(int64 sleepNs)
{
    if (sleepNs >= 1000000) {
        const int events = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH,
                                     static_cast<long>(sleepNs / 1000000), PG_WAIT_EXTENSION);
        if (events & WL_LATCH_SET)
            ResetLatch(MyLatch);
    } else {
        // The kernel's default slack of 50 us would make a sleep of 20 us
        // last three times as long, and a reply be seen that much later.
        static bool slackSet = false;
        if (!slackSet) {
            (void) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
            slackSet = true;
        }
        pgstat_report_wait_start(PG_WAIT_EXTENSION);
        pg_usleep(static_cast<long>(sleepNs / 1000));
        pgstat_report_wait_end();
    }
    if (!PostmasterIsAlive())
        ereport(FATAL,
                (errcode(ERRCODE_ADMIN_SHUTDOWN), errmsg("terminating connection due to unexpected postmaster exit")));
    CHECK_FOR_INTERRUPTS();
}

} // namespace

void callBridgeInit(void)
{
    DefineCustomIntVariable("zorovudi.call_timeout", "Sets the longest time a kavrin_call waits for its reply.",
                            "The wait for the channel and to send the request count too. 0 waits without limit.",
                            &callTimeoutMs, 0, 0, INT_MAX, PGC_USERSET, GUC_UNIT_MS, nullptr, nullptr, nullptr);
    DefineCustomStringVariable(
        "zorovudi.queue_owners", "Operating-system users besides the server's own and root whose queues are used.",
        "kavrin_call uses a channel's queues only when one of them owns them and no other "
        "user may write to them.",
        &queueOwners, "", PGC_SUSET, GUC_LIST_INPUT, checkQueueOwners, assignQueueOwners, nullptr);
    MarkGUCPrefixReserved("zorovudi");
    // The channels' files stay open from call to call: counted with the
    // server's other files outside its own cache.
    mqSetDescriptorBudget(AcquireExternalFD, ReleaseExternalFD);
}

void callSessionBegin(CallSession *session, const char *channel, size_t length)
{
    if (length > kMqChannelMax)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("zorovudi kavrin_call: channel name of %zu bytes is too long", length),
                        errdetail("A channel name has at most %zu bytes.", kMqChannelMax)));
    memset(session, 0, sizeof *session);
    session->startNs = mqNowNs();
    char *name = static_cast<char *>(palloc0(length + 1));
    memcpy(name, channel, length);
    session->channelName = name;
    session->channelHash =
        hash_bytes_extended(reinterpret_cast<const unsigned char *>(name), static_cast<int>(length), 0);
    session->reply = static_cast<char *>(palloc(kCallReplyBufferSize));
    session->timeoutMs = callTimeoutMs;
    session->deadlineNs =
        session->timeoutMs > 0 ? session->startNs + static_cast<int64>(session->timeoutMs) * 1000000 : 0;
    session->waited = Waited::channel;
    session->lock = channelLockTag(session->channelHash);
}

CallEnd callEndOf(MqStatus status)
{
    switch (status) {
    case MqStatus::done:
    case MqStatus::replied:
        return CallEnd::done;
    case MqStatus::unknown:
        return CallEnd::unknownOwed;
    case MqStatus::abandoned:
        return CallEnd::abandoned;
    case MqStatus::changed:
        return CallEnd::changed;
    case MqStatus::refused:
        return CallEnd::refused;
    case MqStatus::failed:
    case MqStatus::waiting:
        break;
    }
    return CallEnd::failed;
}

bool callSessionSleep(CallSession *session, int64 sleepNs)
{
    if (session->deadlineNs != 0) {
        const int64 left = session->deadlineNs - mqNowNs();
        if (left <= 0)
            return false;
        if (sleepNs > left)
            sleepNs = left;
    }
    sleepBetweenSteps(sleepNs);
    return true;
}

bool callSessionGoOn(CallSession *session)
{
    CHECK_FOR_INTERRUPTS();
    return session->deadlineNs == 0 || mqNowNs() < session->deadlineNs;
}

CallEnd callSessionLock(CallSession *session)
{
    session->waited = Waited::channel;
    if (!lockInCluster(&session->lock, session->deadlineNs))
        return CallEnd::timedOut;
    session->clusterLocked = true;

    CallEnd end = CallEnd::done;
    if (!mqNameChannel(session->channelName, &session->channel, session->reply, &session->replyLength))
        end = CallEnd::failed;
    if (end == CallEnd::done)
        end = callUntilDone(session, Waited::channel, [&](MqWait *wait) {
            return mqOpenChannel(&session->channel, session->reply, &session->replyLength, wait);
        });
    if (end == CallEnd::done) {
        // The channel's file, as long as another cluster's call holds it.
        end = callUntilDone(session, Waited::channel, [&](MqWait *wait) {
            return mqLockChannelStep(&session->channel, wait, session->reply, &session->replyLength);
        });
        if (end == CallEnd::refused)
            end = CallEnd::fileRefused;
    }
    if (end != CallEnd::done)
        callSessionUnlock(session);
    return end;
}

void callSessionUnlock(CallSession *session)
{
    mqReleaseChannel(&session->channel);
    if (session->clusterLocked) {
        LockRelease(&session->lock, ExclusiveLock, false);
        session->clusterLocked = false;
    }
}

void callSessionReport(CallSession *session, CallEnd end, const char *what)
{
    const char *reply = session->reply;
    switch (end) {
    case CallEnd::done:
        return;
    case CallEnd::failed:
        ereport(ERROR, (errmsg("zorovudi %s failed. %s ", what, reply)));
        break;
    case CallEnd::abandoned:
        ereport(ERROR, (errcode(ERRCODE_ZOROVUDI_QUEUE_ABANDONED), errmsg("zorovudi %s failed. %s ", what, reply),
                        errhint("The application server died inside a queue operation. Restart it: it "
                                "re-creates the channel's queues.")));
        break;
    case CallEnd::changed:
        ereport(ERROR, (errcode(ERRCODE_ZOROVUDI_QUEUE_CHANGED), errmsg("zorovudi %s failed. %s ", what, reply),
                        errhint("The application server removed its queues or made them anew; the next call "
                                "uses what is there then.")));
        break;
    case CallEnd::refused:
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("zorovudi %s failed. %s ", what, reply),
                        errhint("Run the application server as the database server's user, or name its user in "
                                "zorovudi.queue_owners, and let no other user write to its queues.")));
        break;
    case CallEnd::fileRefused:
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("zorovudi %s failed. %s ", what, reply),
                        errhint("The channel's file beside its queues was made by a user the database server does "
                                "not trust, or others may write to it. Remove it (%s%s%s): the next call makes it "
                                "anew, owned by the database server's user with the mode of the response queue.",
                                kMqShmDirectory, kChannelFilePrefix, session->channelName)));
        break;
    case CallEnd::unknownOwed:
        ereport(ERROR, (errcode(ERRCODE_ZOROVUDI_OWED_UNKNOWN), errmsg("zorovudi %s failed. %s ", what, reply),
                        errdetail("A call cannot tell its own reply from one owed to an earlier call that gave up."),
                        errhint("Once the application server has answered what it took (or was restarted), run "
                                "SELECT kavrin_channel_reset(%s); it empties both queues and starts the count anew.",
                                quote_literal_cstr(session->channelName))));
        break;
    case CallEnd::timedOut:
        ereport(ERROR,
                (errcode(ERRCODE_ZOROVUDI_CALL_TIMEOUT),
                 errmsg("zorovudi %s failed. zorovudi call on channel '%s' timed out after %lld ms "
                        "waiting %s ",
                        what, session->channelName, static_cast<long long>((mqNowNs() - session->startNs) / 1000000),
                        waitedFor(session->waited)),
                 errdetail("zorovudi.call_timeout is %d ms.", session->timeoutMs)));
        break;
    }
}
