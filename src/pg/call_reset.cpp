// kavrin_channel_reset: for an operator, after the application server lost a
// request (or answered one twice): empties both queues of the channel and
// forgets the replies owed on it, so that the next call gets its own reply.

#include "call_bridge.h"

extern "C" {
PG_FUNCTION_INFO_V1(kavrin_channel_reset);
}

// Declared strict, so the channel is not NULL.
extern "C" Datum kavrin_channel_reset(PG_FUNCTION_ARGS)
{
    const Bytes channel = argumentBytes(fcinfo, 0);
    CallSession session;
    callSessionBegin(&session, channel.data, static_cast<size_t>(channel.length));
    // Every message of both queues taken, then the count started anew for
    // the queues as they are, whatever was known of them.
    const CallEnd end = callSessionRun(&session, MqCallKind::reset, nullptr, 0);
    callSessionReport(&session, end, "kavrin_channel_reset");
    const int64 discarded = static_cast<int64>(session.call.discarded);
    pfree(session.reply);
    PG_RETURN_INT32(static_cast<int32>(discarded));
}
