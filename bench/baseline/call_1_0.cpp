// Version 1.0's kavrin_call (its bytea form), unchanged but for its name and
// the two frame helpers it used, copied here: the baseline that
// bench/roundtrip.sh measures what a call adds against, in the same run.
// Built as a module of its own with hidden symbols (bench/baseline/Makefile),
// so nothing in it binds to the installed module's; never installed. The
// parts the server looks up are made visible by hand (PGDLLEXPORT is empty
// in PostgreSQL 15 on Linux).

// The pure layers' headers come before the server's.
#include "call/request.h"
#include "mq_call_1_0.h"

#pragma GCC visibility push(default)
extern "C" {
#include "postgres.h"

#include "fmgr.h"
#include "common/hashfn.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "storage/lock.h"
// What later servers need, as the module's own frame has it.
#if PG_VERSION_NUM >= 160000
#include "varatt.h"
#endif

#if PG_VERSION_NUM >= 180000
PG_MODULE_MAGIC_EXT(.name = "zorovudi_call_1_0", .version = "1.0");
#else
PG_MODULE_MAGIC;
#endif

PG_FUNCTION_INFO_V1(kavrin_call_1_0_bytea);
}
#pragma GCC visibility pop

#include <cstring>


using namespace v1_0;

namespace {

struct Bytes {
    const char *data;
    int32 length;
};

Bytes argumentBytes(FunctionCallInfo fcinfo, int argument)
{
    varlena *value = PG_DETOAST_DATUM_PACKED(PG_GETARG_DATUM(argument));
    return Bytes{VARDATA_ANY(value), static_cast<int32>(VARSIZE_ANY_EXHDR(value))};
}

Datum varlenaFrom(Bytes bytes)
{
    varlena *result = static_cast<varlena *>(palloc(bytes.length + VARHDRSZ));
    SET_VARSIZE(result, bytes.length + VARHDRSZ);
    std::memcpy(VARDATA(result), bytes.data, bytes.length);
    return PointerGetDatum(result);
}

// The channel name travels zero-terminated in a buffer of this size.
constexpr size_t kChannelBufferSize = 4096;
constexpr size_t kReplyBufferSize = 1048576;
// Advisory-lock class for channels: pg_advisory_lock and its kin use 1 and 2,
// so no user lock can collide with a channel's.
constexpr uint16 kChannelLockClass = 3;

// One lock per channel name for the whole cluster (database 0): replies carry
// no request identifier, so two calls on one channel at once could swap them.
LOCKTAG channelLockTag(const char *channel, size_t length)
{
    const uint64 hash =
        hash_bytes_extended(reinterpret_cast<const unsigned char *>(channel), static_cast<int>(length), 0);
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, InvalidOid, static_cast<uint32>(hash >> 32), static_cast<uint32>(hash),
                         kChannelLockClass);
    return tag;
}

// The round trip in interruptible steps: the queue functions return whenever
// an interrupt is pending, so that it is served here, outside any C++ frame,
// and the wait resumes where it stopped if the interrupt raised nothing.
MqStatus roundTrip(const char *channel, const char *request, uint32 requestLength, char *reply, uint32 *replyLength)
{
    MqStatus status;
    while ((status = mqSend(channel, request, requestLength, reply, replyLength, &InterruptPending)) ==
           MqStatus::interrupted)
        CHECK_FOR_INTERRUPTS();
    if (status != MqStatus::replied)
        return status;
    while ((status = mqReceive(channel, reply, replyLength, &InterruptPending)) == MqStatus::interrupted)
        CHECK_FOR_INTERRUPTS();
    return status;
}

// Declared strict, so no argument is NULL.
Datum callApplicationServer(FunctionCallInfo fcinfo, bool textReply)
{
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

    // Released here, or by the abort of an ERROR or cancel while waiting.
    LOCKTAG lock = channelLockTag(channelBuffer, channelLength);
    (void) LockAcquire(&lock, ExclusiveLock, false, false);
    uint32 replyLength = 0;
    const MqStatus status = roundTrip(channelBuffer, request, static_cast<uint32>(totalLength), reply, &replyLength);
    LockRelease(&lock, ExclusiveLock, false);

    if (status != MqStatus::replied)
        elog(ERROR, "zorovudi kavrin_call failed. %s ", reply);
    if (textReply)
        pg_verifymbstr(reply, replyLength, false);

    const Datum result = varlenaFrom(Bytes{reply, static_cast<int32>(replyLength)});
    pfree(request);
    pfree(reply);
    return result;
}

} // namespace

#pragma GCC visibility push(default)
extern "C" Datum kavrin_call_1_0_bytea(PG_FUNCTION_ARGS)
{
    return callApplicationServer(fcinfo, false);
}
#pragma GCC visibility pop
