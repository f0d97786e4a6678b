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
// The application server registered for the channel's queues died while a
// call waited.
#define ERRCODE_ZOROVUDI_SERVER_GONE MAKE_SQLSTATE('5', '8', 'Z', '0', '4')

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

// The kernel's default slack of 50 us would make a sleep of 20 us last three
// times as long, and a reply be seen that much later.
void shortSleepsExact()
{
    static bool slackSet = false;
    if (!slackSet) {
        (void) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        slackSet = true;
    }
}

// A sleep between steps: at least a millisecond in the latch; shorter ones
// as a plain sleep, which any signal (an interrupt, the postmaster's death)
// cuts short; a sleep on a cooperating server's word, woken by its send,
// which a signal does not cut short (the step asks for 1 ms at most).
void sleepBetweenSteps(const MqWait &wait, int64 sleepNs)
{
    if (wait.wakeBlock != nullptr) {
        shortSleepsExact();
        pgstat_report_wait_start(PG_WAIT_EXTENSION);
        mqSleepOnReplies(wait.wakeBlock, wait.wakeSeen, sleepNs);
        pgstat_report_wait_end();
    } else if (sleepNs >= 1000000) {
        const int events = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH,
                                     static_cast<long>(sleepNs / 1000000), PG_WAIT_EXTENSION);
        if (events & WL_LATCH_SET)
            ResetLatch(MyLatch);
    } else {
        shortSleepsExact();
        pgstat_report_wait_start(PG_WAIT_EXTENSION);
        pg_usleep(static_cast<long>(sleepNs / 1000));
        pgstat_report_wait_end();
    }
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
    if (length > kMqChannelNameLimit)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("zorovudi kavrin_call: channel name of %zu bytes is too long", length),
                        errdetail("A channel name has at most %zu bytes: its queues and its file, \"response\" or "
                                  "\"zorovudi\" and the name, are files in /dev/shm, whose names have at most 255.",
                                  kMqChannelNameLimit)));
    if (memchr(channel, '/', length) != nullptr)
        ereport(ERROR, (errcode(ERRCODE_INVALID_NAME),
                        errmsg("zorovudi kavrin_call: channel name \"%s\" holds a \"/\"",
                               pnstrdup(channel, static_cast<int>(length))),
                        errdetail("A channel's queues and file are named directly in /dev/shm.")));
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

namespace {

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
    case MqStatus::serverGone:
        return CallEnd::serverGone;
    case MqStatus::failed:
    case MqStatus::waiting:
        break;
    }
    return CallEnd::failed;
}

Waited waitedIn(MqStage stage)
{
    switch (stage) {
    case MqStage::opening:
    case MqStage::locking:
    case MqStage::judging:
    case MqStage::finished:
        break;
    case MqStage::discarding:
    case MqStage::takingOwed:
        return Waited::owedReplies;
    case MqStage::sending:
        return Waited::send;
    case MqStage::takingReply:
        return Waited::reply;
    case MqStage::emptyingRequests:
    case MqStage::emptyingResponses:
        return Waited::discard;
    }
    return Waited::channel;
}

// Sleeps as the step asked, bounded by the deadline, then serves interrupts
// and exits if the postmaster died; false when the deadline has passed.
bool sleepAsAsked(CallSession *session, const MqWait &wait)
{
    int64 sleepNs = wait.sleepNs;
    if (session->deadlineNs != 0) {
        const int64 left = session->deadlineNs - mqNowNs();
        if (left <= 0)
            return false;
        if (sleepNs > left)
            sleepNs = left;
    }
    if (sleepNs > 0)
        sleepBetweenSteps(wait, sleepNs);
    if (!PostmasterIsAlive())
        ereport(FATAL,
                (errcode(ERRCODE_ADMIN_SHUTDOWN), errmsg("terminating connection due to unexpected postmaster exit")));
    CHECK_FOR_INTERRUPTS();
    return true;
}

CallEnd runSteps(CallSession *session)
{
    MqCall *call = &session->call;
    for (;;) {
        const MqStatus status = mqCallStep(call);
        session->waited = waitedIn(call->stage);
        if (status != MqStatus::waiting)
            return callEndOf(status);
        if (!sleepAsAsked(session, call->wait)) {
            session->queuesEmpty = mqCallQueuesEmpty(*call);
            return CallEnd::timedOut;
        }
    }
}

void letGo(CallSession *session)
{
    mqEndCall(&session->call);
    if (session->clusterLocked) {
        LockRelease(&session->lock, ExclusiveLock, false);
        session->clusterLocked = false;
    }
}

} // namespace

CallEnd callSessionRun(CallSession *session, MqCallKind kind, const char *request, uint32 requestLength)
{
    session->waited = Waited::channel;
    if (!lockInCluster(&session->lock, session->deadlineNs))
        return CallEnd::timedOut;
    session->clusterLocked = true;
    if (!mqBeginCall(&session->call, kind, session->channelName, request, requestLength, session->reply,
                     &session->replyLength)) {
        letGo(session);
        return CallEnd::failed;
    }
    session->call.beforeSend = session->beforeSend;
    session->call.beforeSendContext = session->beforeSendContext;
    volatile CallEnd end = CallEnd::done;
    PG_TRY();
    {
        end = runSteps(session);
    }
    PG_CATCH();
    {
        letGo(session);
        PG_RE_THROW();
    }
    PG_END_TRY();
    session->replyLength = session->call.replyLength;
    letGo(session);
    if (end == CallEnd::refused && session->call.stage == MqStage::locking)
        return CallEnd::fileRefused;
    return end;
}

namespace {

// A call that took a reply as owed to an earlier call and then ran out of
// time, or that ran out of time waiting for owed replies with both queues
// empty, may be on a channel whose count is ahead for good: the server lost
// a request. The error says what the call saw and how to judge it.
bool mayBeStuck(const CallSession &session)
{
    const MqCall &call = session.call;
    const bool sent = call.stage == MqStage::takingOwed || call.stage == MqStage::takingReply;
    return sent && (call.takenAsOwed > 0 || (call.stage == MqStage::takingOwed && session.queuesEmpty));
}

void reportTimeout(const CallSession *session, const char *what)
{
    const char *waited = waitedFor(session->waited);
    const long long tookMs = static_cast<long long>((mqNowNs() - session->startNs) / 1000000);
    if (!mayBeStuck(*session))
        ereport(ERROR, (errcode(ERRCODE_ZOROVUDI_CALL_TIMEOUT),
                        errmsg("zorovudi %s failed. zorovudi call on channel '%s' timed out after %lld ms "
                               "waiting %s ",
                               what, session->channelName, tookMs, waited),
                        errdetail("zorovudi.call_timeout is %d ms.", session->timeoutMs)));
    const MqCall &call = session->call;
    const uint32 earlier = call.owed.count > 0 ? call.owed.count - 1 : 0;
    ereport(ERROR, (errcode(ERRCODE_ZOROVUDI_CALL_TIMEOUT),
                    errmsg("zorovudi %s failed. zorovudi call on channel '%s' timed out after %lld ms waiting %s ",
                           what, session->channelName, tookMs, waited),
                    errdetail("zorovudi.call_timeout is %d ms. The call took %u message%s from the response queue as "
                              "replies owed to earlier calls that gave up; %u more %s still counted as owed, and both "
                              "queues %s.",
                              session->timeoutMs, call.takenAsOwed, call.takenAsOwed == 1 ? "" : "s", earlier,
                              earlier == 1 ? "is" : "are", session->queuesEmpty ? "are empty" : "are not empty"),
                    errhint("If the application server lost a request (it was killed while handling one and started "
                            "again on the same queues), that reply never comes, and every later call takes its own "
                            "reply for an earlier one's. kavrin_channels() shows since when replies have been owed "
                            "(owed_since) and when a reply last came (last_reply); once the server is idle and both "
                            "queues are empty, run SELECT kavrin_channel_reset(%s).",
                            quote_literal_cstr(session->channelName))));
}

} // namespace

bool callSessionMaySent(const CallSession &session, CallEnd end)
{
    switch (session.call.stage) {
    case MqStage::takingOwed:
    case MqStage::takingReply:
    case MqStage::finished:
        return session.call.kind == MqCallKind::call;
    case MqStage::sending:
        // A send step that failed may have failed after its put (a queue
        // found truncated once it was done); one whose time ran out waited
        // for room and never put.
        return session.call.beforeSendCalled && end != CallEnd::timedOut;
    default:
        return false;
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
    case CallEnd::serverGone:
        ereport(ERROR, (errcode(ERRCODE_ZOROVUDI_SERVER_GONE), errmsg("zorovudi %s failed. %s ", what, reply),
                        errhint("Start the application server again. Its reply may never come: if it had taken the "
                                "request and is started again on the same queues, calls then time out taking their "
                                "own replies for it, until SELECT kavrin_channel_reset(%s) once it is idle.",
                                quote_literal_cstr(session->channelName))));
        break;
    case CallEnd::timedOut:
        reportTimeout(session, what);
        break;
    }
}
