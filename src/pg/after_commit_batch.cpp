/*
 * Moves requests between the states of their rows for a worker: queued rows become a marked batch
 * in memory, and outcomes go back over the rows still sending. Each entry point hands a piece of
 * work to inTransaction, so its statements commit together or not at all, and false comes back
 * when the table was not found. Recovery builds outcomes for the rows it finds sending and stores
 * them through the same writer as a normal batch. The statements keep their plans in file-level
 * variables and leave their rows in SPI's global result, which has to be read before the next
 * statement runs.
 */
#include "after_commit.h"
#include "after_commit_batch.h"
#include "after_commit_sent.h"
#include "after_commit_table.h"

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type.h"
#include "commands/async.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The limit counts candidates before acPickBatch drops surplus requests of probing channels, so a
// batch can be smaller than the limit while more work is due.
const char *kCandidates = "SELECT id, channel FROM %s WHERE state = 'queued' AND not_before <= now() "
                          "AND channel <> ALL ($1) AND id > $3 ORDER BY id LIMIT $2";
// The rows of a batch are found by their ids in the primary key whatever
// the statistics say: the state is compared as an expression that implies
// no partial index's predicate, so that no scan of a whole partial index
// (filtered by the ids) can look cheaper.
const char *kMark = "UPDATE %s SET state = 'sending', attempts = attempts + 1, sent_at = clock_timestamp() "
                    "WHERE id = ANY ($1) AND state || '' = 'queued' "
                    "RETURNING id, channel, bytea_form, request, timeout_ms, attempts, max_attempts";
// The eight arrays are unnested side by side, one row an outcome. A row that is no longer sending
// matches nothing, keeps its state and is not returned. The CASE has no ELSE, so an unfinished
// outcome sets finished_at to NULL, and a NULL not_before keeps the row's own.
const char *kOutcomes =
    "UPDATE %s AS c SET state = o.state, attempts = o.attempts, reply = o.reply, sqlstate = o.sqlstate, "
    "message = o.message, not_before = coalesce(o.not_before, c.not_before), "
    "finished_at = CASE WHEN o.finished THEN clock_timestamp() END "
    "FROM unnest($1::bigint[], $2::text[], $3::integer[], $4::bytea[], $5::text[], $6::text[], "
    "$7::timestamptz[], $8::boolean[]) AS o(id, state, attempts, reply, sqlstate, message, not_before, finished) "
    "WHERE c.id = ANY ($1) AND c.id = o.id AND c.state || '' = 'sending' RETURNING c.id, o.finished";
// Each row carries the OID of the database it was queued in, so a row whose OID differs from this
// database's came with a copy. Setting finished_at makes it subject to retention like any other
// finished row.
const char *kForeign = "UPDATE %s SET state = 'cancelled', finished_at = clock_timestamp(), "
                       "message = 'queued in the database of OID ' || database || ', of which this database is a "
                       "copy: it is not sent from here' WHERE state IN ('queued', 'sending') AND database <> $1";
// The marking UPDATE's transaction id becomes the xmin of the row version it writes. Reading xmin
// back tells acRecover which batch a row was marked with.
const char *kSending = "SELECT id, xmin::text, attempts, max_attempts FROM %s WHERE state = 'sending' ORDER BY id";
// DELETE takes no LIMIT of its own, hence the inner SELECT. A NULL finished_at never compares
// below the cutoff, so unfinished rows are not touched. The %1$s form uses the one table name
// twice.
const char *kDelete = "DELETE FROM %1$s WHERE id = ANY (ARRAY (SELECT id FROM %1$s WHERE finished_at < $1 "
                      "ORDER BY finished_at LIMIT $2))";
// Two scalar subqueries without a FROM give exactly one row, with NULL where nothing qualifies;
// acNextDue relies on that row being there.
const char *kNextDue = "SELECT (SELECT not_before FROM %1$s WHERE state = 'queued' AND channel <> ALL ($1) "
                       "ORDER BY not_before LIMIT 1), "
                       "(SELECT finished_at FROM %1$s WHERE finished_at IS NOT NULL ORDER BY finished_at LIMIT 1)";

// One variable a statement: acPlanOf gets the same text and parameter types with it each time.
// File scope lets them outlast the transactions that use them.
AcPlan candidatesPlan, markPlan, outcomesPlan, foreignPlan, sendingPlan, deletePlan, nextDuePlan;

// Runs work(table) in a transaction of its own, with SPI and a snapshot;
// false, doing nothing, when the table is gone.
template <typename Work>
bool inTransaction(Work work)
{
    // The transaction's start time, which is what now() returns, is taken from this timestamp.
    // Without the call a long-lived worker would compare not_before with a stale time and miss
    // requests that have come due.
    SetCurrentStatementStartTimestamp();
    StartTransactionCommand();
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "zorovudi after-commit worker: SPI_connect failed");
    // A background worker has no active snapshot of its own, and the read-only statements run
    // under the one pushed here.
    PushActiveSnapshot(GetTransactionSnapshot());
    AcTable table;
    const bool found = acTableOfDatabase(&table);
    if (found)
        work(table);
    // Frees what was allocated in SPI's context since the connect, result rows included. Whatever
    // must outlive the work has to be copied elsewhere first, as acPickBatch does.
    SPI_finish();
    PopActiveSnapshot();
    // An error raised in the work never reaches this line, so no half of a step is committed.
    CommitTransactionCommand();
    // Table statistics are reported once the transaction is over. The false lets the server put
    // the report off when the last one was recent.
    pgstat_report_stat(false);
    return found;
}

// Builds a one-dimensional array counted from 1. A null pointer for nulls means no element is
// NULL, and a count of 0 gives an array without elements.
Datum arrayOf(Oid type, Datum *values, bool *nulls, int count)
{
    int16 length;
    bool byValue;
    char alignment;
    get_typlenbyvalalign(type, &length, &byValue, &alignment);
    int dimensions[1] = {count};
    int lowerBounds[1] = {1};
    return PointerGetDatum(
        construct_md_array(values, nulls, 1, dimensions, lowerBounds, type, length, byValue, alignment));
}

// With no texts the array is empty, and a comparison with <> ALL then holds for every channel:
// nothing paused excludes nothing.
Datum textArrayOf(const char *const *texts, int count)
{
    Datum *values = static_cast<Datum *>(palloc(sizeof(Datum) * Max(count, 1)));
    for (int i = 0; i < count; ++i)
        values[i] = CStringGetTextDatum(texts[i]);
    return arrayOf(TEXTOID, values, nullptr, count);
}

bool holds(const char *const *texts, int count, const char *text)
{
    for (int i = 0; i < count; ++i)
        if (strcmp(texts[i], text) == 0)
            return true;
    return false;
}

// Compares instead of subtracting, because the difference of two 64-bit ids need not fit the int
// that qsort expects.
int byId(const void *a, const void *b)
{
    const int64 x = static_cast<const AcRequest *>(a)->id;
    const int64 y = static_cast<const AcRequest *>(b)->id;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Columns count from 1, rows from 0. It reads the result of the latest SPI statement, so a caller
// must be done with one result before it executes another statement.
Datum columnOf(int row, int column, bool *isNull)
{
    return SPI_getbinval(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, column, isNull);
}

// Turns the outcomes into eight parallel columns and stores them with a single UPDATE: outcomes
// for ids 7 and 9 become the arrays {7,9}, their two states, and so on. It needs the SPI
// connection and transaction that inTransaction sets up.
void writeOutcomesIn(const AcTable &table, const AcOutcome *outcomes, int count)
{
    if (count == 0)
        return;
    Datum *columns[8];
    bool *nulls[8];
    for (int c = 0; c < 8; ++c) {
        // Zeroed, so an entry skipped below because its value is NULL still holds a defined Datum.
        columns[c] = static_cast<Datum *>(palloc0(sizeof(Datum) * count));
        nulls[c] = static_cast<bool *>(palloc0(sizeof(bool) * count));
    }
    for (int i = 0; i < count; ++i) {
        const AcOutcome &o = outcomes[i];
        columns[0][i] = Int64GetDatum(o.id);
        columns[1][i] = CStringGetTextDatum(o.state);
        columns[2][i] = Int32GetDatum(o.attempts);
        // The pointer, not the length, tells whether there is a reply: an empty reply is stored as
        // an empty bytea, a missing one as NULL. A text value has the same layout as a bytea, so
        // the text helper serves here.
        if (o.reply != nullptr)
            columns[3][i] = PointerGetDatum(cstring_to_text_with_len(o.reply, static_cast<int>(o.replyLength)));
        nulls[3][i] = o.reply == nullptr;
        if (o.sqlstate[0] != '\0')
            columns[4][i] = CStringGetTextDatum(o.sqlstate);
        nulls[4][i] = o.sqlstate[0] == '\0';
        if (o.message != nullptr)
            columns[5][i] = CStringGetTextDatum(o.message);
        nulls[5][i] = o.message == nullptr;
        columns[6][i] = TimestampTzGetDatum(o.notBefore);
        // Zero stands for no change and is passed as NULL, which the statement's coalesce turns
        // into the row's present not_before.
        nulls[6][i] = o.notBefore == 0;
        columns[7][i] = BoolGetDatum(o.finished);
    }
    // The element types, the array types and the columns filled above all follow the order of $1
    // to $8 in kOutcomes; a change to one needs the same change in the others.
    const Oid elements[8] = {INT8OID, TEXTOID, INT4OID, BYTEAOID, TEXTOID, TEXTOID, TIMESTAMPTZOID, BOOLOID};
    Oid types[8] = {INT8ARRAYOID, TEXTARRAYOID, INT4ARRAYOID,        BYTEAARRAYOID,
                    TEXTARRAYOID, TEXTARRAYOID, TIMESTAMPTZARRAYOID, BOOLARRAYOID};
    Datum values[8];
    for (int c = 0; c < 8; ++c)
        values[c] = arrayOf(elements[c], columns[c], nulls[c], count);
    SPIPlanPtr plan = acPlanOf(&outcomesPlan, &table, kOutcomes, 8, types);
    if (SPI_execute_plan(plan, values, nullptr, false, 0) != SPI_OK_UPDATE_RETURNING)
        elog(ERROR, "zorovudi after-commit worker: writing the outcomes failed");
    // A client that LISTENs learns of each finished request by its id.
    for (uint64 row = 0; row < SPI_processed; ++row) {
        bool isNull = false;
        const int64 id = DatumGetInt64(columnOf(static_cast<int>(row), 1, &isNull));
        // A request queued again for another attempt is returned too, but it has no result yet to
        // announce.
        if (!DatumGetBool(columnOf(static_cast<int>(row), 2, &isNull)))
            continue;
        char payload[32];
        snprintf(payload, sizeof payload, "%lld", static_cast<long long>(id));
        // The notification goes out only when the transaction commits, so a listener that looks up
        // the id finds the outcome already stored.
        Async_Notify(kAcNotifyChannel, payload);
    }
}

} // namespace

// Selects candidates, thins out the probing channels, then marks the rest, all in one transaction.
// True with a count of 0 means that nothing was marked; the caller has to tell that from false.
bool acPickBatch(const AcChannels *channels, int64 after, int limit, MemoryContext context, AcRequest **out, int *count,
                 uint32 *xid)
{
    *out = nullptr;
    *count = 0;
    *xid = InvalidTransactionId;
    return inTransaction([&](const AcTable &table) {
        Oid candidateTypes[3] = {TEXTARRAYOID, INT4OID, INT8OID};
        Datum candidateValues[3] = {textArrayOf(channels->paused, channels->pausedCount), Int32GetDatum(limit),
                                    Int64GetDatum(after)};
        SPIPlanPtr candidates = acPlanOf(&candidatesPlan, &table, kCandidates, 3, candidateTypes);
        if (SPI_execute_plan(candidates, candidateValues, nullptr, true, 0) != SPI_OK_SELECT)
            elog(ERROR, "zorovudi after-commit worker: picking the requests failed");
        const int found = static_cast<int>(SPI_processed);
        if (found == 0)
            return;
        Datum *ids = static_cast<Datum *>(palloc(sizeof(Datum) * found));
        const char **probed = static_cast<const char **>(palloc(sizeof(char *) * Max(channels->probingCount, 1)));
        int taken = 0;
        int probedCount = 0;
        // Holds on to the candidate rows by name, since SPI_tuptable will point to the result of
        // the marking statement later on.
        SPITupleTable *rows = SPI_tuptable;
        for (int i = 0; i < found; ++i) {
            bool isNull = false;
            const Datum id = SPI_getbinval(rows->vals[i], rows->tupdesc, 1, &isNull);
            char *channel = TextDatumGetCString(SPI_getbinval(rows->vals[i], rows->tupdesc, 2, &isNull));
            if (holds(channels->probing, channels->probingCount, channel)) {
                // Keeps the lowest id of each probing channel. With channel a probing and
                // candidates a, a, b, a, the first a and the b are taken and the other two stay
                // queued.
                if (holds(probed, probedCount, channel))
                    continue;
                // Only distinct names from the probing list are added, so the probingCount entries
                // allocated above are enough.
                probed[probedCount++] = channel;
            }
            ids[taken++] = id;
        }
        Oid markTypes[1] = {INT8ARRAYOID};
        Datum markValues[1] = {arrayOf(INT8OID, ids, nullptr, taken)};
        SPIPlanPtr mark = acPlanOf(&markPlan, &table, kMark, 1, markTypes);
        if (SPI_execute_plan(mark, markValues, nullptr, false, 0) != SPI_OK_UPDATE_RETURNING)
            elog(ERROR, "zorovudi after-commit worker: marking the requests failed");
        // Can be less than the number taken: the UPDATE checks the state again, and a request
        // cancelled since the SELECT is left out.
        const int marked = static_cast<int>(SPI_processed);
        if (marked == 0)
            return;
        *xid = GetTopTransactionIdIfAny();
        // Allocated in the caller's context, like the strings below, because SPI_finish frees
        // everything made in SPI's own.
        AcRequest *requests = static_cast<AcRequest *>(MemoryContextAllocZero(context, sizeof(AcRequest) * marked));
        for (int i = 0; i < marked; ++i) {
            bool isNull = false;
            AcRequest &r = requests[i];
            r.id = DatumGetInt64(columnOf(i, 1, &isNull));
            const char *channel = TextDatumGetCString(columnOf(i, 2, &isNull));
            r.channel = MemoryContextStrdup(context, channel);
            r.byteaForm = DatumGetBool(columnOf(i, 3, &isNull));
            bytea *request = DatumGetByteaPP(columnOf(i, 4, &isNull));
            r.requestLength = VARSIZE_ANY_EXHDR(request);
            // The request is bytes with a length and gets no terminating zero. An empty one still
            // has a buffer of its own.
            r.request = static_cast<char *>(MemoryContextAlloc(context, Max(r.requestLength, 1)));
            memcpy(r.request, VARDATA_ANY(request), r.requestLength);
            r.timeoutMs = DatumGetInt32(columnOf(i, 5, &isNull));
            r.attempts = DatumGetInt32(columnOf(i, 6, &isNull));
            r.maxAttempts = DatumGetInt32(columnOf(i, 7, &isNull));
        }
        // RETURNING promises no order. Sending by ascending id is what lets acRecover read a
        // single last id as the boundary between sent and unsent requests.
        qsort(requests, marked, sizeof(AcRequest), byId);
        *out = requests;
        *count = marked;
    });
}

// Outcomes whose row has left the sending state are skipped without an error, so true does not
// mean that each one was stored.
bool acWriteOutcomes(const AcOutcome *outcomes, int count)
{
    return inTransaction([&](const AcTable &table) { writeOutcomesIn(table, outcomes, count); });
}

// Treats every row in state sending as left behind, so it must not run while a batch of this
// database is under way. Rows copied from another database are cancelled first, which keeps the
// second step from queueing them again.
bool acRecover(int *settled)
{
    *settled = 0;
    return inTransaction([&](const AcTable &table) {
        Oid foreignTypes[1] = {OIDOID};
        Datum foreignValues[1] = {ObjectIdGetDatum(MyDatabaseId)};
        SPIPlanPtr foreign = acPlanOf(&foreignPlan, &table, kForeign, 1, foreignTypes);
        if (SPI_execute_plan(foreign, foreignValues, nullptr, false, 0) != SPI_OK_UPDATE)
            elog(ERROR, "zorovudi after-commit worker: settling the requests of another database failed");
        *settled = static_cast<int>(SPI_processed);

        SPIPlanPtr sending = acPlanOf(&sendingPlan, &table, kSending, 0, nullptr);
        if (SPI_execute_plan(sending, nullptr, nullptr, false, 0) != SPI_OK_SELECT)
            elog(ERROR, "zorovudi after-commit worker: reading the requests left sending failed");
        const int found = static_cast<int>(SPI_processed);
        if (found == 0)
            return;
        const AcSentRecord record = acSentRead(MyDatabaseId);
        // Zeroed, so the fields a branch leaves alone mean no reply, no SQLSTATE, not finished and
        // not_before unchanged.
        AcOutcome *outcomes = static_cast<AcOutcome *>(palloc0(sizeof(AcOutcome) * found));
        const TimestampTz now = GetCurrentTimestamp();
        for (int i = 0; i < found; ++i) {
            bool isNull = false;
            AcOutcome &o = outcomes[i];
            o.id = DatumGetInt64(columnOf(i, 1, &isNull));
            const uint32 xmin = static_cast<uint32>(strtoul(TextDatumGetCString(columnOf(i, 2, &isNull)), nullptr, 10));
            const int attempts = DatumGetInt32(columnOf(i, 3, &isNull));
            const int maxAttempts = DatumGetInt32(columnOf(i, 4, &isNull));
            // The record speaks only for the batch marked by its own transaction. If that batch
            // held ids 11 to 14 and the last sent was 12, then 13 and 14 go back untouched, while
            // 11 and 12 fall to the branches below.
            if (record.valid && record.xid == xmin && o.id > record.lastSent) {
                // Marked with its batch, never handed to the bridge.
                o.state = "queued";
                // Marking counted an attempt that never took place, so it is taken back: 1 becomes
                // 0.
                o.attempts = Max(attempts - 1, 0);
            } else if (attempts < maxAttempts) {
                o.state = "queued";
                o.attempts = attempts;
                // The pause is in milliseconds and a timestamp counts microseconds: 100 ms adds
                // 100,000.
                o.notBefore = now + acRetryPauseMs(attempts) * 1000;
                o.message = "the worker stopped while it sent this request or waited for its reply: it is sent again";
            } else {
                // No attempt is left, so the request ends here; being finished, it is also
                // announced to listeners.
                o.state = "unknown";
                o.attempts = attempts;
                o.finished = true;
                o.message = "the worker stopped while it sent this request or waited for its reply: whether the "
                            "application server took it is not known";
            }
        }
        writeOutcomesIn(table, outcomes, found);
        *settled += found;
    });
}

// A count equal to the limit can mean that older rows remain, and another call takes the next
// ones.
bool acDeleteFinished(TimestampTz cutoff, int limit, int *deleted)
{
    *deleted = 0;
    return inTransaction([&](const AcTable &table) {
        Oid types[2] = {TIMESTAMPTZOID, INT4OID};
        Datum values[2] = {TimestampTzGetDatum(cutoff), Int32GetDatum(limit)};
        SPIPlanPtr plan = acPlanOf(&deletePlan, &table, kDelete, 2, types);
        if (SPI_execute_plan(plan, values, nullptr, false, 0) != SPI_OK_DELETE)
            elog(ERROR, "zorovudi after-commit worker: deleting finished requests failed");
        *deleted = static_cast<int>(SPI_processed);
    });
}

// The due time may already lie in the past, when a request is ready now. A NULL column leaves its
// output at 0.
bool acNextDue(const AcChannels *channels, TimestampTz *queuedDue, TimestampTz *oldestFinished)
{
    *queuedDue = 0;
    *oldestFinished = 0;
    return inTransaction([&](const AcTable &table) {
        Oid types[1] = {TEXTARRAYOID};
        Datum values[1] = {textArrayOf(channels->paused, channels->pausedCount)};
        SPIPlanPtr plan = acPlanOf(&nextDuePlan, &table, kNextDue, 1, types);
        if (SPI_execute_plan(plan, values, nullptr, true, 1) != SPI_OK_SELECT || SPI_processed != 1)
            elog(ERROR, "zorovudi after-commit worker: reading when work comes due failed");
        bool isNull = false;
        const Datum due = columnOf(0, 1, &isNull);
        if (!isNull)
            *queuedDue = DatumGetTimestampTz(due);
        const Datum finished = columnOf(0, 2, &isNull);
        if (!isNull)
            *oldestFinished = DatumGetTimestampTz(finished);
    });
}
