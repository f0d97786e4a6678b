// kavrin_channel_reset: for an operator, after the application server lost a
// request (or answered one twice): empties both queues of the channel and
// forgets the replies owed on it, so that the next call gets its own reply.

#include "call_bridge.h"

extern "C" {
PG_FUNCTION_INFO_V1(kavrin_channel_reset);
}

#include <initializer_list>

namespace {

// Takes every message of both queues, then starts the count anew for the
// queues as they are, whatever was known of them; gives how many were taken.
CallEnd emptyChannel(CallSession *session, int64 *discarded)
{
    MqChannel *channel = &session->channel;
    for (const MqQueueRole queue : {MqQueueRole::request, MqQueueRole::response})
        for (uint32_t taken = 1; taken != 0; *discarded += taken) {
            const CallEnd end = callUntilDone(session, Waited::discard, [&](MqWait *wait) {
                return mqDiscardStep(channel, queue, wait, &taken, session->reply, &session->replyLength, nullptr);
            });
            if (end != CallEnd::done)
                return end;
            if (taken != 0 && !callSessionGoOn(session))
                return CallEnd::timedOut;
        }
    mqSetOwed(channel->file->record, channel->pair, 0);
    return CallEnd::done;
}

} // namespace

// Declared strict, so the channel is not NULL.
extern "C" Datum kavrin_channel_reset(PG_FUNCTION_ARGS)
{
    const Bytes channel = argumentBytes(fcinfo, 0);
    CallSession session;
    callSessionBegin(&session, channel.data, static_cast<size_t>(channel.length));
    volatile int64 discarded = 0;
    volatile CallEnd end = callSessionLock(&session);
    if (end == CallEnd::done) {
        PG_TRY();
        {
            int64 count = 0;
            end = emptyChannel(&session, &count);
            discarded = count;
        }
        PG_CATCH();
        {
            callSessionUnlock(&session);
            PG_RE_THROW();
        }
        PG_END_TRY();
        callSessionUnlock(&session);
    }
    callSessionReport(&session, end, "kavrin_channel_reset");
    pfree(session.reply);
    PG_RETURN_INT32(static_cast<int32>(discarded));
}
