// kavrin_call: a request to the application server over a channel's two
// message queues, and its reply.

#include "call/request.h"
#include "queue/clock.h"

#include "call_bridge.h"

extern "C" {
#include "mb/pg_wchar.h"
#include "utils/memutils.h"

PG_FUNCTION_INFO_V1(kavrin_call);
PG_FUNCTION_INFO_V1(kavrin_call_bytea);
}

namespace {

// A text reply must be valid in the database encoding; one that is not is
// reported as the reply it is, with its SQLSTATE kept.
void checkTextReply(const CallSession &session)
{
    const int encoding = GetDatabaseEncoding();
    const int valid = pg_encoding_verifymbstr(encoding, session.reply, static_cast<int>(session.replyLength));
    if (valid == static_cast<int>(session.replyLength))
        return;
    char bytes[8 * 5 + 1] = "";
    const int shown = Min(static_cast<int>(session.replyLength) - valid, 8);
    for (int i = 0; i < shown; ++i)
        snprintf(bytes + 5 * i, 6, i == 0 ? "0x%02x" : " 0x%02x", static_cast<unsigned char>(session.reply[valid + i]));
    ereport(ERROR, (errcode(ERRCODE_CHARACTER_NOT_IN_REPERTOIRE),
                    errmsg("zorovudi kavrin_call: the reply on channel '%s' is not valid in the database encoding",
                           session.channelName),
                    errdetail("invalid byte sequence for encoding \"%s\": %s (at byte %d of %u)",
                              GetDatabaseEncodingName(), bytes, valid + 1, session.replyLength),
                    errhint("Call the bytea form, kavrin_call(channel, bytea, bytea, bytea, bytea, integer, "
                            "integer), to take a reply of any bytes.")));
}

// What the reply is returned as: text, checked against the database
// encoding, or bytea, any bytes.
enum class ReplyForm { text, bytea };

// Declared strict, so no argument is NULL.
Datum callApplicationServer(FunctionCallInfo fcinfo, ReplyForm form)
{
    const Bytes channel = argumentBytes(fcinfo, 0);
    CallSegment segments[kCallSegmentCount];
    for (int i = 0; i < kCallSegmentCount; ++i) {
        const Bytes segment = argumentBytes(fcinfo, i + 1);
        segments[i] = CallSegment{segment.data, static_cast<uint32_t>(segment.length)};
    }
    const int32 integer1 = PG_GETARG_INT32(5);
    const int32 integer2 = PG_GETARG_INT32(6);

    CallSession session;
    callSessionBegin(&session, channel.data, static_cast<size_t>(channel.length));

    // The size is worked out in 64 bits, so a request over 1 GB is refused
    // by its size instead of a 32-bit sum wrapping round to a small one.
    const uint64 totalLength = callRequestSize(segments);
    if (totalLength > MaxAllocSize)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("zorovudi kavrin_call: a request of %llu bytes is too large",
                               static_cast<unsigned long long>(totalLength))));
    char *request = static_cast<char *>(palloc(totalLength));
    if (packCallRequest(request, segments, integer1, integer2) != totalLength) {
        pfree(request);
        elog(ERROR, "zorovudi kavrin_call: Incorrect request structure.");
    }

    // The round trip (call/sequence.h): what already waits in the response
    // queue is taken first, each message settling a reply owed to an earlier
    // call that gave up (or a stray); the call's own reply is owed from just
    // before its request is put until it is taken, and comes after the
    // replies still owed to earlier calls.
    const CallEnd end = callSessionRun(&session, MqCallKind::call, request, static_cast<uint32>(totalLength));
    callSessionReport(&session, end, "kavrin_call");
    if (form == ReplyForm::text)
        checkTextReply(session);

    const Datum result = varlenaFrom(Bytes{session.reply, static_cast<int32>(session.replyLength)});
    pfree(request);
    pfree(session.reply);
    return result;
}

} // namespace

// Text segments and a text reply, checked against the database encoding.
extern "C" Datum kavrin_call(PG_FUNCTION_ARGS)
{
    return callApplicationServer(fcinfo, ReplyForm::text);
}

extern "C" Datum kavrin_call_bytea(PG_FUNCTION_ARGS)
{
    return callApplicationServer(fcinfo, ReplyForm::bytea);
}
