// The worker's round trip over the call bridge of kavrin_call. It keeps that
// call's steps in that call's order (call.cpp's roundTrip: the owed replies
// taken first, one more owed counted with the put, then the owed and the own
// reply taken), and adds what a worker needs that a call does not: whether
// the request was put, and the bridge's errors as an outcome, not a raise.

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

struct Put {
    AcBeforePut beforePut;
    void *argument;
    volatile bool *sent;
};

// As roundTrip in call.cpp, with *sent set once the send step is done (the
// request is on its queue) and the hook called just before its first try.
CallEnd roundTrip(CallSession *session, const char *request, uint32 requestLength, const Put &put)
{
    MqChannel *channel = &session->channel;
    MqOwed owed;
    CallEnd end = callEndOf(mqOwedOnChannel(channel, &owed, session->reply, &session->replyLength));
    for (uint32_t taken = 1; end == CallEnd::done && taken != 0;) {
        end = callUntilDone(session, Waited::owedReplies, [&](MqWait *wait) {
            return mqDiscardStep(channel, MqQueueRole::response, wait, &taken, session->reply, &session->replyLength,
                                 &owed);
        });
        if (end == CallEnd::done && taken != 0 && !callSessionGoOn(session))
            end = CallEnd::timedOut;
    }
    if (end == CallEnd::done) {
        bool first = true;
        end = callUntilDone(session, Waited::send, [&](MqWait *wait) {
            if (first) {
                first = false;
                put.beforePut(put.argument);
            }
            return mqSendStep(channel, request, requestLength, wait, session->reply, &session->replyLength, &owed);
        });
        // A send step that failed may have failed after its put (a queue
        // found truncated once it was done): it counts as sent. One whose
        // time ran out never put the request.
        *put.sent = end != CallEnd::timedOut;
    }
    while (end == CallEnd::done && owed.count > 0)
        end = callUntilDone(session, owed.count > 1 ? Waited::owedReplies : Waited::reply, [&](MqWait *wait) {
            return mqReceiveStep(channel, wait, session->reply, &session->replyLength, &owed);
        });
    return end;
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
    PG_TRY();
    {
        callSessionBegin(&session, channel, strlen(channel));
        // The attempt's own timeout, in place of the session's setting.
        session.timeoutMs = timeoutMs;
        session.deadlineNs = timeoutMs > 0 ? session.startNs + static_cast<int64>(timeoutMs) * 1000000 : 0;
        end = callSessionLock(&session);
        if (end == CallEnd::done) {
            end = roundTrip(&session, request, requestLength, Put{beforePut, argument, &sent});
            callSessionUnlock(&session);
        }
        // The bridge's own error for the end, with its SQLSTATE and text.
        callSessionReport(&session, end, kWhat);
    }
    PG_CATCH();
    {
        // Locks and the channel's file are let go as kavrin_call lets go of
        // them when its statement fails; the caller aborts the transaction.
        callSessionUnlock(&session);
        MemoryContextSwitchTo(context);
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
