// Reading what became of a call after commit, cancelling one not yet sent,
// and the database's worker as the shared memory holds it.

#include "after_commit.h"
#include "after_commit_table.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "commands/async.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "storage/latch.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"

// PostgreSQL looks these entry points up by symbol name, so what the macro declares needs the C
// linkage of this block.
PG_FUNCTION_INFO_V1(kavrin_call_result);
PG_FUNCTION_INFO_V1(kavrin_call_cancel);
PG_FUNCTION_INFO_V1(kavrin_after_commit_worker);
}

#include <cstdio>
#include <cstring>

namespace {

// A wait looks at the row again at least this often, whatever wakes it.
constexpr long kResultPollMs = 1000;

// The select list must keep the order of Column below, which readCall and resultOf use to pick
// values out of the row.
const char *kRead = "SELECT state, caller, bytea_form, reply, attempts, sqlstate, message, queued_at, sent_at, "
                    "finished_at FROM %s WHERE id = $1";
// The test on state settles a race with a worker: if the row is no longer queued, nothing is
// updated or returned, and kavrin_call_cancel gives false.
const char *kCancel =
    "UPDATE %s SET state = 'cancelled', finished_at = clock_timestamp(), "
    "sqlstate = NULL, message = 'cancelled by kavrin_call_cancel' WHERE id = $1 AND state = 'queued' RETURNING id";

AcPlan readPlan;
AcPlan cancelPlan;

// Places in kRead's select list, counted from 0; SPI counts from 1, hence the + 1 at each read.
// The last entry is the number of columns and sizes the arrays in resultOf.
enum Column {
    colState,
    colCaller,
    colByteaForm,
    colReply,
    colAttempts,
    colSqlstate,
    colMessage,
    colQueuedAt,
    colSentAt,
    colFinishedAt,
    columns
};

// Does not return: readCall relies on the raise before it uses a row.
void noSuchCall(const char *function, int64 id)
{
    ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                    errmsg("zorovudi %s: no call after commit with id %lld", function, static_cast<long long>(id)),
                    errdetail("A role sees only the calls it queued, and finished ones are kept for "
                              "zorovudi.after_commit_retention.")));
}

// Any state but these two ends the wait in kavrin_call_result, so a new state for a call still
// under way must be added here.
bool finalState(const char *text)
{
    return strcmp(text, "queued") != 0 && strcmp(text, "sending") != 0;
}

// The row of the call as the caller may see it, in SPI's memory; raises
// when there is none (or it is another role's).
HeapTuple readCall(const AcTable *table, Oid caller, int64 id, const char *function)
{
    Oid types[1] = {INT8OID};
    Datum values[1] = {Int64GetDatum(id)};
    SPIPlanPtr plan = acPlanOf(&readPlan, table, kRead, 1, types);
    // Run as not read-only, so that SPI takes a new snapshot: under READ COMMITTED each pass of a
    // waiting kavrin_call_result can then see what a worker has committed since the last.
    if (SPI_execute_plan(plan, values, nullptr, false, 1) != SPI_OK_SELECT)
        elog(ERROR, "zorovudi %s: the read failed", function);
    if (SPI_processed != 1)
        noSuchCall(function, id);
    HeapTuple row = SPI_tuptable->vals[0];
    bool isNull = false;
    const Oid owner = DatumGetObjectId(SPI_getbinval(row, SPI_tuptable->tupdesc, colCaller + 1, &isNull));
    // Roles that hold the owner's privileges pass too. A refusal raises the same error as a
    // missing row, so it does not tell the caller that the id exists.
    if (!has_privs_of_role(caller, owner))
        noSuchCall(function, id);
    return row;
}

// The result's tuple, made in `context` from the row: the reply as text for
// a text request that is done, else its bytes.
HeapTuple resultOf(HeapTuple row, TupleDesc rowDesc, TupleDesc resultDesc, MemoryContext context, bool *final)
{
    Datum values[9];
    bool nulls[9];
    bool isNull[columns];
    Datum column[columns];
    for (int i = 0; i < columns; ++i)
        column[i] = SPI_getbinval(row, rowDesc, i + 1, &isNull[i]);
    char *stateText = TextDatumGetCString(column[colState]);
    *final = finalState(stateText);
    // The tuple must outlive SPI_finish, so it is formed in the caller's context; stateText stays
    // behind in SPI's memory.
    MemoryContext spiContext = MemoryContextSwitchTo(context);
    const bool asText = !DatumGetBool(column[colByteaForm]) && strcmp(stateText, "done") == 0;
    values[0] = column[colState];
    nulls[0] = false;
    // Both reply columns get the same value and the null flags pick one: a text request that is
    // done fills the first, one that failed with a reply fills the second.
    values[1] = values[2] = column[colReply];
    nulls[1] = isNull[colReply] || !asText;
    nulls[2] = isNull[colReply] || asText;
    const Column rest[] = {colAttempts, colSqlstate, colMessage, colQueuedAt, colSentAt, colFinishedAt};
    for (int i = 0; i < 6; ++i) {
        values[3 + i] = column[rest[i]];
        nulls[3 + i] = isNull[rest[i]];
    }
    HeapTuple result = heap_form_tuple(resultDesc, values, nulls);
    MemoryContextSwitchTo(spiContext);
    return result;
}

int64 waitMsOf(FunctionCallInfo fcinfo)
{
    if (PG_ARGISNULL(1))
        return 0;
    const Interval *wait = PG_GETARG_INTERVAL_P(1);
    // Summed in 128 bits, since the months alone can exceed 64. A month counts as 30 days and a
    // day as 24 hours, so '1 day 1 second' is 86401000000 microseconds.
    const int128 microseconds = static_cast<int128>(wait->time) + static_cast<int128>(wait->day) * USECS_PER_DAY +
                                static_cast<int128>(wait->month) * DAYS_PER_MONTH * USECS_PER_DAY;
    if (microseconds < 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("zorovudi kavrin_call_result: the wait must not be negative")));
    const int128 most = static_cast<int128>(PG_INT64_MAX / 1000);
    // Rounded up, so that a wait of 1 microsecond becomes 1 ms and not 0, which would mean no
    // wait.
    return static_cast<int64>(Min((microseconds + 999) / 1000, most));
}

} // namespace

extern "C" Datum kavrin_call_result(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    const int64 id = PG_GETARG_INT64(0);
    const int64 waitMs = waitMsOf(fcinfo);
    TupleDesc resultDesc;
    if (get_call_result_type(fcinfo, nullptr, &resultDesc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "zorovudi kavrin_call_result: the result is not a row type");
    resultDesc = BlessTupleDesc(resultDesc);
    // Taken before acBecomeOwner, because readCall must judge the role that called.
    const Oid caller = GetUserId();
    AcTable table;
    acTableOfFunction(fcinfo, &table);
    // Saved before SPI_connect switches to its own context; the result is built here on each pass.
    MemoryContext context = CurrentMemoryContext;
    const TimestampTz deadline = GetCurrentTimestamp() + waitMs * 1000;

    HeapTuple result = nullptr;
    for (;;) {
        if (waitMs > 0) {
            // Marked before the row is read: a worker that commits the
            // result after the read sees the mark and sets the latch.
            acSetWaiting(MyDatabaseId);
            // Reset before the read, not after it: a latch set during the read stays set, and
            // WaitLatch below returns at once.
            ResetLatch(MyLatch);
        }
        AcAsOwner saved;
        acBecomeOwner(&table, &saved);
        if (SPI_connect() != SPI_OK_CONNECT)
            elog(ERROR, "zorovudi kavrin_call_result: SPI_connect failed");
        HeapTuple row = readCall(&table, caller, id, "kavrin_call_result");
        if (result != nullptr)
            heap_freetuple(result);
        bool final = false;
        result = resultOf(row, SPI_tuptable->tupdesc, resultDesc, context, &final);
        // Each pass closes SPI and restores the user before it sleeps; the next one sets both up
        // again.
        SPI_finish();
        acRestoreUser(&saved);
        const TimestampTz now = GetCurrentTimestamp();
        if (final || now >= deadline)
            break;
        // Rounded up so that the last fraction of a millisecond sleeps and does not spin: 300
        // microseconds left give 1 ms, 2.5 seconds give the 1000 ms limit.
        const long leftMs = static_cast<long>(Min((deadline - now + 999) / 1000, static_cast<int64>(kResultPollMs)));
        (void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, leftMs, PG_WAIT_EXTENSION);
        // If this raises, atTransactionEnd clears the waiting mark when the transaction aborts.
        CHECK_FOR_INTERRUPTS();
    }
    acSetWaiting(InvalidOid);
    PG_RETURN_DATUM(HeapTupleGetDatum(result));
}

extern "C" Datum kavrin_call_cancel(PG_FUNCTION_ARGS)
{
    const int64 id = PG_GETARG_INT64(0);
    const Oid caller = GetUserId();
    AcTable table;
    acTableOfFunction(fcinfo, &table);
    AcAsOwner saved;
    acBecomeOwner(&table, &saved);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "zorovudi kavrin_call_cancel: SPI_connect failed");
    (void) readCall(&table, caller, id, "kavrin_call_cancel");
    Oid types[1] = {INT8OID};
    Datum values[1] = {Int64GetDatum(id)};
    SPIPlanPtr plan = acPlanOf(&cancelPlan, &table, kCancel, 1, types);
    if (SPI_execute_plan(plan, values, nullptr, false, 1) != SPI_OK_UPDATE_RETURNING)
        elog(ERROR, "zorovudi kavrin_call_cancel: the update failed");
    // Read before SPI_finish, which puts back the outer SPI level's count.
    const bool cancelled = SPI_processed == 1;
    SPI_finish();
    acRestoreUser(&saved);
    if (cancelled) {
        char payload[32];
        snprintf(payload, sizeof payload, "%lld", static_cast<long long>(id));
        Async_Notify(kAcNotifyChannel, payload);
        // Only notes it: atTransactionEnd wakes the waiters once the commit is visible, and an
        // abort drops the note.
        acNoteFinished();
    }
    PG_RETURN_BOOL(cancelled);
}

extern "C" Datum kavrin_after_commit_worker(PG_FUNCTION_ARGS)
{
    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "zorovudi kavrin_after_commit_worker: the result is not a row type");
    desc = BlessTupleDesc(desc);
    Datum values[6] = {};
    bool nulls[6] = {true, false, true, false, true, true};
    const char *state = "not preloaded";
    if (acShared != nullptr) {
        // The slot is copied under the lock, and the texts are made from the copy after its
        // release.
        LWLockAcquire(acLock, LW_SHARED);
        const int index = acFindSlot(MyDatabaseId, false);
        AcSlot slot;
        if (index >= 0)
            slot = acShared->slots[index];
        LWLockRelease(acLock);
        state = "none";
        values[3] = Int64GetDatum(0);
        if (index >= 0) {
            // A wanted slot shows as due even while its start is put off, as after a failed start
            // that reap set back by 10 seconds.
            state = slot.worker == AcWorker::running ? "running"
                    : slot.worker == AcWorker::none  ? (slot.wanted ? "due" : "none")
                                                     : "starting";
            if (slot.worker == AcWorker::running && slot.workerPid > 0) {
                values[0] = Int32GetDatum(slot.workerPid);
                nulls[0] = false;
                values[2] = TimestampTzGetDatum(slot.startedAt);
                nulls[2] = false;
            }
            values[3] = Int64GetDatum(static_cast<int64>(slot.sent));
            if (slot.lastErrorAt != 0) {
                // Ends the copied text within its array before it is read as a C string.
                slot.lastError[kAcErrorRoom - 1] = '\0';
                values[4] = CStringGetTextDatum(slot.lastError);
                values[5] = TimestampTzGetDatum(slot.lastErrorAt);
                nulls[4] = nulls[5] = false;
            }
        }
    } else {
        // Without shared memory the count is unknown, so it is null and not 0.
        nulls[3] = true;
    }
    values[1] = CStringGetTextDatum(state);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(desc, values, nulls)));
}
