// The module's frame and its SQL-callable functions.
//
// Server calls (detoasting, palloc, elog, lock waits, encoding checks) may
// longjmp, so the functions here hold no C++ object with a destructor; the
// C++ parts they call (locator, readers, queues) never touch the server.

extern "C" {
#include "postgres.h"

#include "common/hashfn.h"
#include "datatype/timestamp.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "storage/lock.h"
#include "utils/date.h"
#include "utils/timestamp.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(kavrin_extract_text);
PG_FUNCTION_INFO_V1(kavrin_extract_text_of_bytea);
PG_FUNCTION_INFO_V1(kavrin_extract_text2);
PG_FUNCTION_INFO_V1(kavrin_extract_text2_of_bytea);
PG_FUNCTION_INFO_V1(kavrin_extract_bytea);
PG_FUNCTION_INFO_V1(kavrin_extract_date);
PG_FUNCTION_INFO_V1(kavrin_extract_time);
PG_FUNCTION_INFO_V1(kavrin_extract_datetime);
PG_FUNCTION_INFO_V1(kavrin_count);
PG_FUNCTION_INFO_V1(kavrin_values);
PG_FUNCTION_INFO_V1(kavrin_call);
PG_FUNCTION_INFO_V1(kavrin_call_bytea);
}

#include <cstring>

#include "call_request.h"
#include "mq_call.h"
#include "mv_convert.h"
#include "mv_locate.h"
#include "mv_values.h"

namespace {

// A range of bytes inside a detoasted argument.
struct Bytes {
    const char *data;
    int32 length;
};

bool anyNumberNull(FunctionCallInfo fcinfo)
{
    return PG_ARGISNULL(1) || PG_ARGISNULL(2) || PG_ARGISNULL(3);
}

// The data bytes of a text or bytea argument. Short-header values are read in
// place; only compressed or out-of-line ones are copied by detoasting.
Bytes argumentBytes(FunctionCallInfo fcinfo, int argument)
{
    varlena *value = PG_DETOAST_DATUM_PACKED(PG_GETARG_DATUM(argument));
    return Bytes{VARDATA_ANY(value), static_cast<int32>(VARSIZE_ANY_EXHDR(value))};
}

// The part of argument 1 that arguments 2 to 4 select.
Bytes selectedPart(FunctionCallInfo fcinfo)
{
    const Bytes record = argumentBytes(fcinfo, 0);
    int32 start;
    int32 length;
    mvLocate(record.data, record.length, PG_GETARG_INT32(1), PG_GETARG_INT32(2), PG_GETARG_INT32(3), &start,
             &length);
    return Bytes{record.data + start, length};
}

// A new text or bytea value holding the bytes; both share this form.
Datum varlenaFrom(Bytes bytes)
{
    varlena *result = static_cast<varlena *>(palloc(bytes.length + VARHDRSZ));
    SET_VARSIZE(result, bytes.length + VARHDRSZ);
    std::memcpy(VARDATA(result), bytes.data, bytes.length);
    return PointerGetDatum(result);
}

// Text made from a bytea record must be valid in the database encoding:
// anything else would be corrupt data in its column.
Datum checkedTextFrom(Bytes bytes)
{
    pg_verifymbstr(bytes.data, bytes.length, false);
    return varlenaFrom(bytes);
}

// The part to convert as a zero-terminated text; the caller has checked that
// it fits, and a zero byte inside it ends the text early.
void copyTerminated(Bytes part, char buffer[kConvertBufferSize])
{
    std::memcpy(buffer, part.data, part.length);
    buffer[part.length] = '\0';
}

int32 readInt32OrError(const char *text)
{
    int32 value = 0;
    switch (mvReadInt32(text, '.', &value)) {
    case IntReadStatus::ok:
        break;
    case IntReadStatus::syntax:
        ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                        errmsg("invalid input syntax for integer: \"%s\"", text)));
        break;
    case IntReadStatus::range:
        ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                        errmsg("value \"%s\" is out of range for type integer", text)));
        break;
    }
    return value;
}

} // namespace

// NULL record gives an empty text; so does a NULL number, which selects nothing.
extern "C" Datum kavrin_extract_text(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || anyNumberNull(fcinfo))
        return varlenaFrom(Bytes{"", 0});
    return varlenaFrom(selectedPart(fcinfo));
}

extern "C" Datum kavrin_extract_text_of_bytea(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || anyNumberNull(fcinfo))
        return varlenaFrom(Bytes{"", 0});
    return checkedTextFrom(selectedPart(fcinfo));
}

// Declared strict: an empty or absent part gives NULL.
extern "C" Datum kavrin_extract_text2(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    return varlenaFrom(part);
}

extern "C" Datum kavrin_extract_text2_of_bytea(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    return checkedTextFrom(part);
}

// Declared strict, for text and bytea records alike.
extern "C" Datum kavrin_extract_bytea(PG_FUNCTION_ARGS)
{
    return varlenaFrom(selectedPart(fcinfo));
}

// The three below are declared strict; an empty or absent part gives NULL.

extern "C" Datum kavrin_extract_date(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    if (part.length > kConvertLimit)
        elog(ERROR, "mvExtractDate cannot convert more than %d characters to an integer", kConvertLimit);
    char buffer[kConvertBufferSize];
    copyTerminated(part, buffer);

    const int64 day = static_cast<int64>(readInt32OrError(buffer)) - kDayOffset;
    if (!IS_VALID_DATE(day))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("date out of range")));
    PG_RETURN_DATEADT(static_cast<DateADT>(day));
}

extern "C" Datum kavrin_extract_time(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    if (part.length > kConvertLimit)
        elog(ERROR, "mvExtractTime cannot convert more than %d characters to an integer", kConvertLimit);
    char buffer[kConvertBufferSize];
    copyTerminated(part, buffer);

    const int32 seconds = readInt32OrError(buffer);
    Interval *result = static_cast<Interval *>(palloc(sizeof(Interval)));
    result->time = static_cast<int64>(seconds) * kUsecsPerSecond;
    result->day = 0;
    result->month = 0;
    PG_RETURN_INTERVAL_P(result);
}

extern "C" Datum kavrin_extract_datetime(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    if (part.length > kConvertLimit)
        elog(ERROR, "mvExtractDatetime cannot convert more than %d characters to an integer", kConvertLimit);
    char buffer[kConvertBufferSize];
    copyTerminated(part, buffer);

    int64 usecs = 0;
    if (!mvReadDatetime(buffer, &usecs) || !IS_VALID_TIMESTAMP(usecs))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("timestamp out of range")));
    PG_RETURN_TIMESTAMP(usecs);
}

// Counting and unnesting: both declared strict.

extern "C" Datum kavrin_count(PG_FUNCTION_ARGS)
{
    const Bytes record = argumentBytes(fcinfo, 0);
    PG_RETURN_INT32(mvCount(record.data, record.length, PG_GETARG_INT32(1), PG_GETARG_INT32(2)));
}

namespace {

// What kavrin_values keeps between the rows it returns: its own copy of the
// listed part, since the argument need not outlive the first call.
struct ValuesState {
    char *data;
    MvList list;
    MvCursor cursor;
    int32 position;
};

ValuesState *startValues(FunctionCallInfo fcinfo, FuncCallContext *funcctx)
{
    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "kavrin_values must be called where a set of rows is expected");
    funcctx->tuple_desc = BlessTupleDesc(desc);

    const Bytes record = argumentBytes(fcinfo, 0);
    const MvList list = mvListOf(record.data, record.length, PG_GETARG_INT32(1), PG_GETARG_INT32(2));
    ValuesState *state = static_cast<ValuesState *>(palloc(sizeof(ValuesState)));
    state->data = static_cast<char *>(palloc(list.length + 1));
    std::memcpy(state->data, record.data + list.start, list.length);
    state->list = MvList{0, list.length, list.mark};
    state->cursor = mvFirst(state->list);
    state->position = 0;
    return state;
}

} // namespace

// Rows of (position, value): every value of a field, or every subvalue of a
// value, in one forward pass. The value column is text or bytea as declared.
extern "C" Datum kavrin_values(PG_FUNCTION_ARGS)
{
    if (SRF_IS_FIRSTCALL()) {
        FuncCallContext *funcctx = SRF_FIRSTCALL_INIT();
        MemoryContext previous = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
        funcctx->user_fctx = startValues(fcinfo, funcctx);
        MemoryContextSwitchTo(previous);
    }
    FuncCallContext *funcctx = SRF_PERCALL_SETUP();
    ValuesState *state = static_cast<ValuesState *>(funcctx->user_fctx);

    int32 start;
    int32 length;
    if (!mvNext(state->data, state->list, &state->cursor, &start, &length))
        SRF_RETURN_DONE(funcctx);
    Datum columns[2] = {Int32GetDatum(++state->position), varlenaFrom(Bytes{state->data + start, length})};
    bool nulls[2] = {false, false};
    SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(heap_form_tuple(funcctx->tuple_desc, columns, nulls)));
}

namespace {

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
    const uint64 hash = hash_bytes_extended(reinterpret_cast<const unsigned char *>(channel),
                                            static_cast<int>(length), 0);
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, InvalidOid, static_cast<uint32>(hash >> 32), static_cast<uint32>(hash),
                         kChannelLockClass);
    return tag;
}

// The round trip in interruptible steps: the queue functions return whenever
// an interrupt is pending, so that it is served here, outside any C++ frame,
// and the wait resumes where it stopped if the interrupt raised nothing.
MqStatus roundTrip(const char *channel, const char *request, uint32 requestLength, char *reply,
                   uint32 *replyLength)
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

// Text segments and a text reply, checked against the database encoding.
extern "C" Datum kavrin_call(PG_FUNCTION_ARGS)
{
    return callApplicationServer(fcinfo, true);
}

extern "C" Datum kavrin_call_bytea(PG_FUNCTION_ARGS)
{
    return callApplicationServer(fcinfo, false);
}
