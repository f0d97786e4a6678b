// kavrin_call_after_commit: a request queued in the caller's transaction,
// sent by the database's worker once the transaction commits.

#include "call/names.h"
#include "call/request.h"

#include "after_commit.h"
#include "after_commit_table.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_database.h"
#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"

PG_FUNCTION_INFO_V1(kavrin_call_after_commit);
PG_FUNCTION_INFO_V1(kavrin_call_after_commit_bytea);
}

#include <climits>
#include <cstring>

namespace {

// The longest channel whose queues and file can be opened: "response" or
// "zorovudi" and the name make at most NAME_MAX (255) bytes. A longer name
// could only ever wait.
constexpr int kAcChannelMax = static_cast<int>(kMqChannelNameLimit);
// Counted in bytes, so a key in a multibyte encoding may hold fewer characters.
constexpr int kAcKeyMax = 1024;
constexpr int kAcAttemptsMax = 100;

// Zero-based positions in the SQL functions' argument list, which must keep this order. The
// segments take a run of kCallSegmentCount places, so integer1 follows at 1 + kCallSegmentCount.
enum Argument {
    channelArgument,
    segmentArgument, // the first of kCallSegmentCount
    integer1Argument = segmentArgument + kCallSegmentCount,
    integer2Argument,
    keyArgument,
    timeoutArgument,
    attemptsArgument,
    notBeforeArgument,
};

// The conflict target covers keyed rows only, so requests without a key never collide. On a
// conflict no row is returned, which is how queueRequest notices it. Columns not listed, such as
// state and attempts, start with the table's defaults.
const char *kInsert = "INSERT INTO %s (database, caller, channel, key, bytea_form, request, timeout_ms, "
                      "max_attempts, not_before, queued_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, clock_timestamp()) "
                      "ON CONFLICT (channel, key) WHERE key IS NOT NULL DO NOTHING RETURNING id";
// No condition on the state: a finished request holds its key until its row is deleted.
const char *kExisting = "SELECT id, caller FROM %s WHERE channel = $1 AND key = $2";

AcPlan insertPlan;
AcPlan existingPlan;

// Raises an error for a name that no queue could be opened under, before anything is written. The
// name is handled by its length throughout, not as a zero-terminated string.
void checkChannel(const Bytes &channel)
{
    if (channel.length > kAcChannelMax)
        ereport(ERROR,
                (errcode(ERRCODE_NAME_TOO_LONG),
                 errmsg("zorovudi kavrin_call_after_commit: channel name of %d bytes is too long", channel.length),
                 errdetail("A channel name has at most %d bytes, so that its queues can be opened.", kAcChannelMax)));
    if (memchr(channel.data, '/', channel.length) != nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_NAME),
                 errmsg("zorovudi kavrin_call_after_commit: channel name \"%.*s\" holds a \"/\"", channel.length,
                        channel.data),
                 errdetail("A channel's queues are named by it in the shared-memory directory, where no name holds "
                           "a \"/\".")));
}

// The attempt's timeout in milliseconds: the argument, or the session's
// zorovudi.call_timeout.
int timeoutOf(FunctionCallInfo fcinfo)
{
    if (PG_ARGISNULL(timeoutArgument)) {
        // An unknown setting gives a null pointer instead of an error, and the timeout is then 0.
        // An integer setting is printed as a bare number without its unit, so it can be parsed
        // directly.
        const char *setting = GetConfigOption("zorovudi.call_timeout", true, false);
        return setting != nullptr ? pg_strtoint32(setting) : 0;
    }
    // The sum is formed in 128 bits because the largest month count alone, in microseconds,
    // exceeds 64 bits.
    const Interval *timeout = PG_GETARG_INTERVAL_P(timeoutArgument);
    // An interval's months as the server counts them in an epoch: 30 days.
    const int128 microseconds = static_cast<int128>(timeout->time) + static_cast<int128>(timeout->day) * USECS_PER_DAY +
                                static_cast<int128>(timeout->month) * DAYS_PER_MONTH * USECS_PER_DAY;
    // The sign is judged on the total, not on the parts: 1 day -1 hour passes as 23 hours.
    if (microseconds < 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("zorovudi kavrin_call_after_commit: the timeout must not be negative")));
    // Rounds up, so that a short timeout does not turn into 0: 1 microsecond gives 1 ms and 1,500
    // give 2, while 0 stays 0.
    const int128 milliseconds = (microseconds + 999) / 1000;
    // The result must fit an int, which is a little under 25 days. One month, counted as 30 days,
    // is 2,592,000,000 ms and is refused.
    if (milliseconds > INT_MAX)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("zorovudi kavrin_call_after_commit: the timeout is too long"),
                        errdetail("A timeout is at most %d ms.", INT_MAX)));
    return static_cast<int>(milliseconds);
}

// Unlike the timeout and not_before, the number of attempts has no fallback for NULL. The count
// includes the first sending, so 1 means no retry.
int attemptsOf(FunctionCallInfo fcinfo)
{
    if (PG_ARGISNULL(attemptsArgument))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("zorovudi kavrin_call_after_commit: the number of attempts must not be NULL")));
    const int32 attempts = PG_GETARG_INT32(attemptsArgument);
    if (attempts < 1 || attempts > kAcAttemptsMax)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("zorovudi kavrin_call_after_commit: %d attempts is out of range", attempts),
                        errdetail("A request is sent from 1 to %d times.", kAcAttemptsMax)));
    return attempts;
}

// NULL stands for the start of the transaction, which has passed by the time it commits, so the
// request is due at once. A time in the past is accepted and has the same effect.
TimestampTz notBeforeOf(FunctionCallInfo fcinfo)
{
    if (PG_ARGISNULL(notBeforeArgument))
        return GetCurrentTransactionStartTimestamp();
    const TimestampTz notBefore = PG_GETARG_TIMESTAMPTZ(notBeforeArgument);
    // Either infinity is refused, since the worker compares this value with the clock to find out
    // when the request is due.
    if (TIMESTAMP_NOT_FINITE(notBefore))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                        errmsg("zorovudi kavrin_call_after_commit: not_before must be a finite time")));
    return notBefore;
}

// A request without a key passes, as queueRequest hands in a length of 0 for it.
void checkKey(const Bytes &key)
{
    if (key.length > kAcKeyMax)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("zorovudi kavrin_call_after_commit: key of %d bytes is too long", key.length),
                        errdetail("A key has at most %d bytes.", kAcKeyMax)));
}

// Requests are sent by a worker that only the preloaded library starts, and
// never from a template (a new database would copy what it queued).
void checkServed(void)
{
    if (acShared == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("zorovudi kavrin_call_after_commit: calls after commit need the library preloaded"),
                        errhint("Add zorovudi to shared_preload_libraries and restart the server.")));
    // The flag is copied out before the cache entry is released, because the tuple must not be
    // read after that. A failed look-up counts as no template.
    HeapTuple tuple = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(MyDatabaseId));
    const bool isTemplate =
        HeapTupleIsValid(tuple) && reinterpret_cast<Form_pg_database>(GETSTRUCT(tuple))->datistemplate;
    if (HeapTupleIsValid(tuple))
        ReleaseSysCache(tuple);
    if (isTemplate)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("zorovudi kavrin_call_after_commit: a template database sends no calls after commit")));
}

// Copies the bytes into a new text value in the current memory context.
Datum textDatum(const Bytes &bytes)
{
    return PointerGetDatum(cstring_to_text_with_len(bytes.data, bytes.length));
}

// The id of the request kept under the key on the channel, when the caller
// may see it; a request of another role with that key is an error.
int64 existingRequest(const AcTable *table, Oid caller, Datum channel, Datum key, bool *found)
{
    // The role is passed in because this runs after acBecomeOwner, when the current user is no
    // longer a reliable guide to who called.
    Oid types[2] = {TEXTOID, TEXTOID};
    Datum values[2] = {channel, key};
    SPIPlanPtr plan = acPlanOf(&existingPlan, table, kExisting, 2, types);
    // Not run as read-only, so under READ COMMITTED it takes a fresh snapshot and finds a row that
    // another transaction committed after the calling statement began.
    if (SPI_execute_plan(plan, values, nullptr, false, 1) != SPI_OK_SELECT)
        elog(ERROR, "zorovudi kavrin_call_after_commit: the look-up of the key failed");
    *found = SPI_processed == 1;
    // The row that caused the conflict is gone again; the caller decides whether to try the insert
    // once more.
    if (!*found)
        return 0;
    bool isNull = false;
    const int64 id = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isNull));
    const Oid owner = DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2, &isNull));
    // Passes for the role that queued the request and for roles that have its privileges. Others
    // get an error and never the id.
    if (!has_privs_of_role(caller, owner))
        ereport(ERROR, (errcode(ERRCODE_UNIQUE_VIOLATION),
                        errmsg("zorovudi kavrin_call_after_commit: another role's call after commit has this key "
                               "on the channel"),
                        errdetail("A key is unique on its channel among the calls kept.")));
    return id;
}

// Checks and packs everything first, then inserts the row, or returns the id already kept under
// the key. A repeated keyed call therefore gives the same id and queues nothing new; its other
// arguments are not compared with the stored ones.
Datum queueRequest(FunctionCallInfo fcinfo, bool byteaForm)
{
    // A NULL channel, segment or integer gives NULL and queues nothing, as a strict function
    // would. The functions cannot be strict as a whole, because a NULL key, timeout or not_before
    // has a meaning of its own.
    for (int i = channelArgument; i <= integer2Argument; ++i)
        if (PG_ARGISNULL(i))
            PG_RETURN_NULL();
    checkServed();
    const Bytes channel = argumentBytes(fcinfo, channelArgument);
    checkChannel(channel);
    // Only a NULL argument leaves the request without a key.
    const bool keyed = !PG_ARGISNULL(keyArgument);
    const Bytes key = keyed ? argumentBytes(fcinfo, keyArgument) : Bytes{"", 0};
    checkKey(key);
    const int timeoutMs = timeoutOf(fcinfo);
    const int attempts = attemptsOf(fcinfo);
    const TimestampTz notBefore = notBeforeOf(fcinfo);

    // The segments point at the arguments' bytes without copying them, so those must stay in place
    // until packCallRequest is done.
    CallSegment segments[kCallSegmentCount];
    for (int i = 0; i < kCallSegmentCount; ++i) {
        const Bytes segment = argumentBytes(fcinfo, segmentArgument + i);
        segments[i] = CallSegment{segment.data, static_cast<uint32_t>(segment.length)};
    }
    const uint64 size = callRequestSize(segments);
    // The size is kept in 64 bits and checked with the varlena header included, so an oversized
    // request gets this message and not a failed allocation.
    if (size > MaxAllocSize - VARHDRSZ)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("zorovudi kavrin_call_after_commit: a request of %llu bytes is too large",
                               static_cast<unsigned long long>(size))));
    bytea *request = static_cast<bytea *>(palloc(VARHDRSZ + size));
    SET_VARSIZE(request, VARHDRSZ + size);
    // The size computed beforehand decided the allocation; a packed size that differs means the
    // two functions disagree on the layout, and the row is not written.
    if (packCallRequest(VARDATA(request), segments, PG_GETARG_INT32(integer1Argument),
                        PG_GETARG_INT32(integer2Argument)) != size)
        elog(ERROR, "zorovudi kavrin_call_after_commit: Incorrect request structure.");

    // Read before acBecomeOwner. It is stored as the row's caller, and existingRequest checks it
    // against the owner of a key.
    const Oid caller = GetUserId();
    AcTable table;
    acTableOfFunction(fcinfo, &table);
    const Datum channelText = textDatum(channel);
    // The 0 is only a filler: the nulls string below marks the key as NULL, and SPI then ignores
    // the value.
    const Datum keyText = keyed ? textDatum(key) : Datum(0);

    AcAsOwner saved;
    // Lasts until acRestoreUser at the end, so whatever depends on the calling role has to be
    // settled above this line.
    acBecomeOwner(&table, &saved);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "zorovudi kavrin_call_after_commit: SPI_connect failed");
    // Types, values and nulls follow $1 to $9 of kInsert in order. In the nulls string an n marks
    // a NULL and a blank a value; only the key can be NULL.
    Oid types[9] = {OIDOID, REGROLEOID, TEXTOID, TEXTOID, BOOLOID, BYTEAOID, INT4OID, INT4OID, TIMESTAMPTZOID};
    Datum values[9] = {ObjectIdGetDatum(MyDatabaseId),
                       ObjectIdGetDatum(caller),
                       channelText,
                       keyText,
                       BoolGetDatum(byteaForm),
                       PointerGetDatum(request),
                       Int32GetDatum(timeoutMs),
                       Int32GetDatum(attempts),
                       TimestampTzGetDatum(notBefore)};
    const char nulls[9] = {' ', ' ', ' ', keyed ? ' ' : 'n', ' ', ' ', ' ', ' ', ' '};
    SPIPlanPtr insert = acPlanOf(&insertPlan, &table, kInsert, 9, types);
    int64 id = 0;
    // A key taken by a request that is deleted between the two statements
    // is free again: the insert is tried once more.
    for (int tries = 0;; ++tries) {
        // A request without a key always leaves the loop on the first pass. With a key, a conflict
        // leads to the look-up, and only a look-up that finds nothing leads to a second pass.
        if (SPI_execute_plan(insert, values, nulls, false, 1) != SPI_OK_INSERT_RETURNING)
            elog(ERROR, "zorovudi kavrin_call_after_commit: the insert failed");
        bool isNull = false;
        if (SPI_processed == 1) {
            id = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isNull));
            // Called only for a row really inserted: an id found under an existing key has added
            // no work to wake the worker for.
            acNoteQueued();
            break;
        }
        bool found = false;
        id = existingRequest(&table, caller, channelText, keyText, &found);
        if (found)
            break;
        // Two conflicts whose row had vanished by the look-up end in a serialization failure, an
        // error class that clients commonly answer by retrying the transaction, instead of looping
        // without bound.
        if (tries > 0)
            ereport(ERROR, (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
                            errmsg("zorovudi kavrin_call_after_commit: the key on the channel changed hands "
                                   "while the call was queued")));
    }
    SPI_finish();
    acRestoreUser(&saved);
    // The request was allocated before SPI_connect, so SPI_finish did not free it. It can be
    // large, and releasing it now keeps a statement that queues many requests from piling them up.
    pfree(request);
    PG_RETURN_INT64(id);
}

} // namespace

// Both entry points pack and queue in the same way; the flag only fills bytea_form, which
// acPickBatch later gives to the worker along with the request.
extern "C" Datum kavrin_call_after_commit(PG_FUNCTION_ARGS)
{
    return queueRequest(fcinfo, false);
}

extern "C" Datum kavrin_call_after_commit_bytea(PG_FUNCTION_ARGS)
{
    return queueRequest(fcinfo, true);
}
