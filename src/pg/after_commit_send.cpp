// The worker's round trip over the call bridge of kavrin_call: the same step
// machine (call/sequence.h) with the same locks and owed count, and what a
// worker needs that a call does not: a mark just before the request is put,
// whether it may have been put, and the bridge's errors as an outcome, not a
// raise.

#include "call/request.h"
#include "queue/clock.h"

#include "call_bridge.h"

#include "after_commit_send.h"

extern "C" {
#include "mb/pg_wchar.h"
#include "utils/elog.h"
#include "utils/memutils.h"
}

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kWhat = "kavrin_call_after_commit";

// The worker's mark before the put, and whether it was made: a call that an
// interrupt ends may have put its request once it was.
struct Mark {
    AcBeforePut beforePut;
    void *argument;
    volatile bool tried;
};

void markBeforeSend(void *context)
{
    Mark *mark = static_cast<Mark *>(context);
    mark->tried = true;
    mark->beforePut(mark->argument);
}

// A text reply must be valid in the database encoding, as kavrin_call's;
// one that is not fails the request with the same SQLSTATE.
bool textReplyValid(const char *channel, const char *reply, uint32 length, AcSendOutcome *out)
{
    const int valid = pg_encoding_verifymbstr(GetDatabaseEncoding(), reply, static_cast<int>(length));
    if (valid == static_cast<int>(length))
        return true;
    char bytes[8 * 5 + 1] = "";
    const int shown = Min(static_cast<int>(length) - valid, 8);
    for (int i = 0; i < shown; ++i)
        snprintf(bytes + 5 * i, 6, i == 0 ? "0x%02x" : " 0x%02x", static_cast<unsigned char>(reply[valid + i]));
    out->sqlerrcode = ERRCODE_CHARACTER_NOT_IN_REPERTOIRE;
    snprintf(out->message, sizeof out->message,
             "zorovudi %s: the reply on channel '%s' is not valid in the database encoding: invalid byte "
             "sequence for encoding \"%s\": %s (at byte %d of %u)",
             kWhat, channel, GetDatabaseEncodingName(), bytes, valid + 1, length);
    return false;
}

} // namespace

void acSendRequest(const char *channel, const char *request, uint32 requestLength, int timeoutMs, bool textReply,
                   AcBeforePut beforePut, void *argument, AcSendOutcome *out)
{
    memset(out, 0, sizeof *out);
    MemoryContext context = CurrentMemoryContext;
    CallSession session;
    memset(&session, 0, sizeof session);
    volatile bool sent = false;
    volatile CallEnd end = CallEnd::failed;
    volatile bool raised = false;
    Mark mark{beforePut, argument, false};
    volatile bool ended = false; // the call ended, and what it may have sent is known
    PG_TRY();
    {
        callSessionBegin(&session, channel, strlen(channel));
        // The attempt's own timeout, in place of the session's setting.
        session.timeoutMs = timeoutMs;
        session.deadlineNs = timeoutMs > 0 ? session.startNs + static_cast<int64>(timeoutMs) * 1000000 : 0;
        session.beforeSend = markBeforeSend;
        session.beforeSendContext = &mark;
        end = callSessionRun(&session, MqCallKind::call, request, requestLength);
        sent = callSessionMaySent(session, end);
        ended = true;
        // The bridge's own error for the end, with its SQLSTATE and text.
        callSessionReport(&session, end, kWhat);
    }
    PG_CATCH();
    {
        // callSessionRun let go of the locks and the channel's file however
        // it ended; the caller aborts the transaction.
        MemoryContextSwitchTo(context);
        // An interrupt or an error within the call: sent once it tried.
        if (!ended)
            sent = mark.tried;
        ErrorData *error = CopyErrorData();
        FlushErrorState();
        out->sqlerrcode = error->sqlerrcode;
        snprintf(out->message, sizeof out->message, "%s", error->message != nullptr ? error->message : "");
        FreeErrorData(error);
        raised = true;
    }
    PG_END_TRY();

    out->sent = sent;
    out->raised = raised;
    if (!raised) {
        out->end = AcSendEnd::replied;
        out->replyLength = session.replyLength;
        out->reply = static_cast<char *>(palloc(Max(session.replyLength, 1)));
        memcpy(out->reply, session.reply, session.replyLength);
        if (textReply && !textReplyValid(channel, out->reply, out->replyLength, out))
            out->end = AcSendEnd::failed;
    } else if (out->sqlerrcode == ERRCODE_QUERY_CANCELED || out->sqlerrcode == ERRCODE_ADMIN_SHUTDOWN) {
        // A cancel or a termination ended a wait, sent or not.
        out->end = AcSendEnd::interrupted;
    } else if (!out->sent) {
        out->end = AcSendEnd::notSent;
    } else {
        out->end = end == CallEnd::timedOut ? AcSendEnd::timedOut : AcSendEnd::failed;
    }
    if (session.reply != nullptr)
        pfree(session.reply);
    if (session.channelName != nullptr)
        pfree(const_cast<char *>(session.channelName));
}
