// kavrin_call: a request to the application server over a channel's two
// message queues, and its reply.

#include "sql_frame.h"

extern "C" {
#include "common/hashfn.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "storage/lock.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timeout.h"
#include "utils/wait_event.h"

PG_FUNCTION_INFO_V1(kavrin_call);
PG_FUNCTION_INFO_V1(kavrin_call_bytea);
}

#include <climits>
#include <csignal>
#include <cstring>

#include "call_request.h"
#include "mq_call.h"
#include "mq_lock.h"
#include "sql_call.h"
#include "sql_call_owed.h"

namespace {

// The channel name travels zero-terminated in a buffer of this size.
constexpr size_t kChannelBufferSize = 4096;
constexpr size_t kReplyBufferSize = 1048576;
// Advisory-lock class for channels: pg_advisory_lock and its kin use 1 and 2,
// so no user lock can collide with a channel's.
constexpr uint16 kChannelLockClass = 3;

// A call that ran out of zorovudi.call_timeout; a queue whose mutex a dead
// process holds.
#define ERRCODE_ZOROVUDI_CALL_TIMEOUT MAKE_SQLSTATE('5', '7', 'Z', '0', '1')
#define ERRCODE_ZOROVUDI_QUEUE_ABANDONED MAKE_SQLSTATE('5', '8', 'Z', '0', '1')

int callTimeoutMs = 0;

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

// One lock per channel name for the whole cluster (database 0): replies carry
// no request identifier, so two calls on one channel at once could swap them.
LOCKTAG channelLockTag(uint64 channelHash)
{
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, InvalidOid, static_cast<uint32>(channelHash >> 32), static_cast<uint32>(channelHash),
                         kChannelLockClass);
    return tag;
}

// Takes the channel's lock, waiting at most until deadlineNs (0: no limit);
// false when the time ran out first, with the lock not held.
bool lockChannel(LOCKTAG *tag, int64 deadlineNs)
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

// What a call waited for when its time ran out, for the failure text.
enum class Waited { channel, send, owedReplies, reply };

const char *waitedFor(Waited waited)
{
    switch (waited) {
    case Waited::channel:
        return "for its channel";
    case Waited::send:
        return "to send its request";
    case Waited::owedReplies:
        return "for the replies owed to earlier calls";
    case Waited::reply:
        break;
    }
    return "for its reply";
}

enum class CallEnd { replied, failed, abandoned, timedOut, tableFull };

CallEnd endOf(MqStatus status)
{
    switch (status) {
    case MqStatus::replied:
        return CallEnd::replied;
    case MqStatus::abandoned:
        return CallEnd::abandoned;
    case MqStatus::timedOut:
        return CallEnd::timedOut;
    case MqStatus::failed:
    case MqStatus::interrupted:
        break;
    }
    return CallEnd::failed;
}

struct Call {
    const char *channel; // zero-terminated
    uint64 channelHash;
    const char *request;
    uint32 requestLength;
    char *reply; // kReplyBufferSize bytes
    uint32 replyLength;
    int64 deadlineNs; // 0: none
    Waited waited;
};

// Runs a queue step until it ends otherwise than interrupted, serving each
// interrupt here, outside any C++ frame; the wait shows in pg_stat_activity
// as an Extension wait, ended before the interrupt is served.
template <typename Step>
MqStatus untilDone(Step step)
{
    for (;;) {
        pgstat_report_wait_start(PG_WAIT_EXTENSION);
        const MqStatus status = step();
        pgstat_report_wait_end();
        if (status != MqStatus::interrupted)
            return status;
        CHECK_FOR_INTERRUPTS();
    }
}

// The round trip, with the channel's lock held. The reply is counted as owed
// from just before the request is sent until it is taken: a call that ends
// in between (cancelled, timed out) leaves it counted, and the next call on
// the channel discards it. No interrupt is served between a step and the
// change of the count that goes with it.
CallEnd roundTrip(Call *call)
{
    MqIdentity requestQueue;
    MqIdentity responseQueue;
    call->waited = Waited::send;
    MqStatus status = untilDone([&] {
        return mqOpenChannel(call->channel, &requestQueue, &responseQueue, call->reply, &call->replyLength,
                             &InterruptPending);
    });
    if (status != MqStatus::replied)
        return endOf(status);
    if (call->deadlineNs != 0 && mqNowNs() >= call->deadlineNs)
        return CallEnd::timedOut;

    uint32 owed = 0;
    uint32 unused = 0;
    for (;;) {
        if (!owedRepliesAdd(&responseQueue, call->channelHash, 1, &owed))
            return CallEnd::tableFull;
        pgstat_report_wait_start(PG_WAIT_EXTENSION);
        status = mqSend(call->channel, call->request, call->requestLength, call->reply, &call->replyLength,
                        &InterruptPending, call->deadlineNs, &requestQueue);
        pgstat_report_wait_end();
        if (status == MqStatus::replied)
            break;
        owedRepliesAdd(&responseQueue, call->channelHash, -1, &unused); // nothing was sent
        if (status != MqStatus::interrupted)
            return endOf(status);
        CHECK_FOR_INTERRUPTS();
    }

    // One server answers a channel's requests in order: the replies owed to
    // calls that gave up come before this call's own.
    for (uint32 taken = 0; taken <= owed; ++taken) {
        call->waited = taken < owed ? Waited::owedReplies : Waited::reply;
        status = untilDone([&] {
            return mqReceive(call->channel, call->reply, &call->replyLength, &InterruptPending, call->deadlineNs,
                             &responseQueue);
        });
        if (status != MqStatus::replied)
            return endOf(status);
        owedRepliesAdd(&responseQueue, call->channelHash, -1, &unused);
    }
    return CallEnd::replied;
}

// Declared strict, so no argument is NULL.
Datum callApplicationServer(FunctionCallInfo fcinfo, bool textReply)
{
    const int64 startNs = mqNowNs();
    const Bytes channel = argumentBytes(fcinfo, 0);
    CallSegment segments[kCallSegmentCount];
    for (int i = 0; i < kCallSegmentCount; ++i) {
        const Bytes segment = argumentBytes(fcinfo, i + 1);
        segments[i] = CallSegment{segment.data, static_cast<uint32_t>(segment.length)};
    }
    const int32 integer1 = PG_GETARG_INT32(5);
    const int32 integer2 = PG_GETARG_INT32(6);

    const size_t channelLength = static_cast<size_t>(channel.length);
    if (channelLength >= kChannelBufferSize)
        ereport(ERROR, (errcode(ERRCODE_NAME_TOO_LONG),
                        errmsg("zorovudi kavrin_call: channel name of %zu bytes is too long", channelLength),
                        errdetail("A channel name has at most %zu bytes.", kChannelBufferSize - 1)));

    // The size is worked out in 64 bits: palloc refuses a record over 1 GB
    // instead of a 32-bit sum wrapping round to a small allocation.
    const uint64 totalLength = callRequestSize(segments);
    char *request = static_cast<char *>(palloc(totalLength));
    if (packCallRequest(request, segments, integer1, integer2) != totalLength || totalLength > PG_UINT32_MAX) {
        pfree(request);
        elog(ERROR, "zorovudi kavrin_call: Incorrect request structure.");
    }

    char channelBuffer[kChannelBufferSize];
    std::memset(channelBuffer, 0, sizeof channelBuffer);
    std::memcpy(channelBuffer, channel.data, channelLength);
    char *reply = static_cast<char *>(palloc(kReplyBufferSize));

    const int timeoutMs = callTimeoutMs;
    Call call = {channelBuffer,
                 hash_bytes_extended(reinterpret_cast<const unsigned char *>(channelBuffer),
                                     static_cast<int>(channelLength), 0),
                 request,
                 static_cast<uint32>(totalLength),
                 reply,
                 0,
                 timeoutMs > 0 ? startNs + static_cast<int64>(timeoutMs) * 1000000 : 0,
                 Waited::channel};

    // Released here, or by the abort of an ERROR or cancel while waiting.
    LOCKTAG lock = channelLockTag(call.channelHash);
    CallEnd end = CallEnd::timedOut;
    if (lockChannel(&lock, call.deadlineNs)) {
        end = roundTrip(&call);
        LockRelease(&lock, ExclusiveLock, false);
    }

    switch (end) {
    case CallEnd::replied:
        break;
    case CallEnd::failed:
        elog(ERROR, "zorovudi kavrin_call failed. %s ", reply);
        break;
    case CallEnd::abandoned:
        ereport(ERROR, (errcode(ERRCODE_ZOROVUDI_QUEUE_ABANDONED), errmsg("zorovudi kavrin_call failed. %s ", reply),
                        errhint("The application server died inside a queue operation. Restart it: it "
                                "re-creates the channel's queues.")));
        break;
    case CallEnd::timedOut:
        ereport(ERROR, (errcode(ERRCODE_ZOROVUDI_CALL_TIMEOUT),
                        errmsg("zorovudi kavrin_call failed. zorovudi call on channel '%s' timed out after %lld ms "
                               "waiting %s ",
                               channelBuffer, static_cast<long long>((mqNowNs() - startNs) / 1000000),
                               waitedFor(call.waited)),
                        errdetail("zorovudi.call_timeout is %d ms.", timeoutMs)));
        break;
    case CallEnd::tableFull:
        ereport(ERROR, (errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
                        errmsg("zorovudi kavrin_call failed. zorovudi counts owed replies on at most %d channels "
                               "at once, and all are taken ",
                               kOwedChannels)));
        break;
    }
    if (textReply)
        pg_verifymbstr(reply, call.replyLength, false);

    const Datum result = varlenaFrom(Bytes{reply, static_cast<int32>(call.replyLength)});
    pfree(request);
    pfree(reply);
    return result;
}

} // namespace

void callBridgeInit(void)
{
    DefineCustomIntVariable("zorovudi.call_timeout", "Sets the longest time a kavrin_call waits for its reply.",
                            "The wait for the channel and to send the request count too. 0 waits without limit.",
                            &callTimeoutMs, 0, 0, INT_MAX, PGC_USERSET, GUC_UNIT_MS, nullptr, nullptr, nullptr);
    MarkGUCPrefixReserved("zorovudi");
    owedRepliesInit();
}

// Text segments and a text reply, checked against the database encoding.
extern "C" Datum kavrin_call(PG_FUNCTION_ARGS)
{
    return callApplicationServer(fcinfo, true);
}

extern "C" Datum kavrin_call_bytea(PG_FUNCTION_ARGS)
{
    return callApplicationServer(fcinfo, false);
}
