// Applying a statement's changes through a child view: each record's changes
// put in order, refused where no order gives what they meant, then all of the
// statement's records written in one UPDATE of the table:
//
//   UPDATE [ONLY] table t
//   SET record = schema.kavrin_child_apply(frame, t.record, t.xmin, t.tableoid, t.ctid, t.key...)
//   WHERE t.key OPERATOR(schema.=) ANY ($2)          (a key of more columns: a join with the keys)
//
// run with the view's owner's rights, as a view's rules are, and with every
// name and operator in it qualified. kavrin_child_apply writes the changes of
// the record of the key into the record as the UPDATE finds it.
//
// In READ COMMITTED the UPDATE takes a snapshot of its own and, on a row
// another transaction holds, waits and works on the row's newest version; the
// statement's rows were read with the statement's snapshot before. So when
// the version written is not one that snapshot saw, kavrin_child_apply asks
// of the version the statement read (found again by its key) that the row
// written is its newest version, that the record has as many lines as it
// had, and that each line updated or deleted holds, byte for byte, what it
// held: a change of other lines of the record lands on the newest record, as
// on a table of lines; anything else fails with 40001 (27000 when a statement
// nested in this one made the change), and a row no longer found by its key
// leaves the UPDATE a row short, which is a 40001 too.

#include "records/edit.h"
#include "records/lines.h"
#include "records/locate.h"
#include "records/positions.h"
#include "records/write.h"

#include "child_views.h"

extern "C" {
#include "access/htup_details.h"
#include "access/relscan.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/transam.h"
#include "access/xact.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"

PG_FUNCTION_INFO_V1(kavrin_child_apply);
PG_FUNCTION_INFO_V1(kavrin_child_apply_bytea);
PG_FUNCTION_INFO_V1(kavrin_child_key);
PG_FUNCTION_INFO_V1(kavrin_child_pending);
}

#include <cstring>
#include <initializer_list>

namespace {

bool sameBytes(Bytes a, Bytes b)
{
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

[[noreturn]] void refusePlan(const ChildView &view, MvLinePlan plan, int32 line)
{
    if (plan == MvLinePlan::kindsMixed)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot update, insert and delete lines of one record of view \"%s\" in one statement",
                               view.viewName),
                        errdetail("The line numbers the statement read would not say which lines it meant."),
                        errhint("Change the lines of a record in one way a statement.")));
    if (plan == MvLinePlan::insertsMixed)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot insert lines at given lines and at the end of one record of view \"%s\" in "
                               "one statement",
                               view.viewName),
                        errdetail("A line inserted at the end was given a number that a line inserted before it "
                                  "would change.")));
    if (plan == MvLinePlan::lineTaken)
        ereport(ERROR, (errcode(ERRCODE_CARDINALITY_VIOLATION),
                        errmsg("two lines inserted at line %d of one record of view \"%s\"", line, view.viewName),
                        errhint("Give each new line of a record its own line number.")));
    ereport(ERROR, (errcode(ERRCODE_CARDINALITY_VIOLATION),
                    errmsg("line %d of a record of view \"%s\" is changed twice in one statement", line, view.viewName),
                    errdetail("The statement gives the line two different values."),
                    errhint("Make sure the statement changes each line once.")));
    pg_unreachable();
}

// A record's changes in the order they are applied in.
void planRecord(const ChildView &view, PendingRecord *record)
{
    MvLineChange *order = static_cast<MvLineChange *>(palloc(sizeof(MvLineChange) * (record->count + 1)));
    for (int32 i = 0; i < record->count; ++i)
        order[i] = MvLineChange{record->changes[i].kind, record->changes[i].appended, record->changes[i].line, i};
    int32 kept;
    const MvLinePlan plan = mvPlanLineChanges(order, record->count, &kept);
    if (plan != MvLinePlan::ordered) {
        int32 line = order[0].line;
        for (int32 i = 1; i < record->count; ++i)
            if (order[i].line == order[i - 1].line)
                line = order[i].line;
        refusePlan(view, plan, line);
    }
    PendingChange *ordered = static_cast<PendingChange *>(palloc(sizeof(PendingChange) * (kept + 1)));
    int32 count = 0;
    for (int32 i = 0; i < kept; ++i) {
        const PendingChange &change = record->changes[order[i].change];
        // The same line updated twice: once, when both write the same.
        if (count > 0 && change.kind == MvLineChangeKind::update && ordered[count - 1].line == change.line) {
            if (!sameChange(view, ordered[count - 1], change))
                refusePlan(view, MvLinePlan::ordered, change.line);
            continue;
        }
        ordered[count++] = change;
    }
    record->changes = ordered;
    record->count = count;
}

// The caller's right on the view for each kind of change, which the server
// checked for the statement: the table is written with the owner's.
void checkCaller(const ChildFrame &frame)
{
    const AclMode needed[3] = {ACL_UPDATE, ACL_INSERT, ACL_DELETE};
    for (int kind = 0; kind < 3; ++kind) {
        if (!frame.kinds[kind])
            continue;
        const bool granted =
            pg_class_aclcheck(frame.view, GetUserId(), needed[kind]) == ACLCHECK_OK ||
            (needed[kind] != ACL_DELETE &&
             pg_attribute_aclcheck_all(frame.view, GetUserId(), needed[kind], ACLMASK_ANY) == ACLCHECK_OK);
        if (!granted)
            aclcheck_error(ACLCHECK_NO_PRIV, OBJECT_VIEW, frame.shape->viewName);
    }
}

// Many records, against the rows the table holds: a scan of the table that
// asks kavrin_child_pending of each row's key, which spares the planner
// estimating an "= ANY" of as many keys one by one.
constexpr int32 kManyRecords = 1000;

bool scansTable(const ChildFrame &frame)
{
    if (frame.recordCount <= kManyRecords)
        return false;
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(frame.shape->table));
    if (!HeapTupleIsValid(tuple))
        return false;
    const float4 rows = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->reltuples;
    ReleaseSysCache(tuple);
    return rows >= 0 && static_cast<float4>(frame.recordCount) * 8 >= rows;
}

// Else, one key column: its rows found by "= ANY" of the keys, which the
// planner looks up in the key's index or scans the table for; more: a join
// with the keys.
const char *applyStatement(const ChildView &view, const char *schema, bool scanned)
{
    StringInfoData sql;
    initStringInfo(&sql);
    appendStringInfo(&sql, "UPDATE %s%s t SET %s = %s.kavrin_child_apply($1, t.%s, t.xmin, t.tableoid, t.ctid",
                     view.only, view.tableName, view.recordName, schema, view.recordName);
    for (int i = 0; i < view.keyCount; ++i)
        appendStringInfo(&sql, ", t.%s", view.keyNames[i]);
    appendStringInfoChar(&sql, ')');
    if (scanned) {
        appendStringInfo(&sql, " WHERE %s.kavrin_child_pending($1", schema);
        for (int i = 0; i < view.keyCount; ++i)
            appendStringInfo(&sql, ", t.%s", view.keyNames[i]);
        appendStringInfoChar(&sql, ')');
        return sql.data;
    }
    if (view.keyCount == 1) {
        appendStringInfo(&sql, " WHERE t.%s %s ANY ($2::%s)", view.keyNames[0], view.keyEquality[0],
                         format_type_be_qualified(get_array_type(view.keyTypes[0])));
        return sql.data;
    }
    appendStringInfoString(&sql, " FROM ROWS FROM (");
    for (int i = 0; i < view.keyCount; ++i)
        appendStringInfo(&sql, "%spg_catalog.unnest($%d::%s)", i > 0 ? ", " : "", i + 2,
                         format_type_be_qualified(get_array_type(view.keyTypes[i])));
    appendStringInfoString(&sql, ") AS k(");
    for (int i = 0; i < view.keyCount; ++i)
        appendStringInfo(&sql, "%sk%d", i > 0 ? ", " : "", i + 1);
    appendStringInfoString(&sql, ") WHERE ");
    for (int i = 0; i < view.keyCount; ++i)
        appendStringInfo(&sql, "%st.%s %s k.k%d", i > 0 ? " AND " : "", view.keyNames[i], view.keyEquality[i], i + 1);
    return sql.data;
}

[[noreturn]] void refuseConcurrent(const ChildView &view, bool own, const char *what)
{
    if (own)
        ereport(ERROR, (errcode(ERRCODE_TRIGGERED_DATA_CHANGE_VIOLATION),
                        errmsg("the lines of a record of view \"%s\" were changed during the statement that changes "
                               "them",
                               view.viewName),
                        errdetail("A statement run inside this one changed %s after this statement read it.", what)));
    ereport(ERROR,
            (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE), errmsg("could not serialize access due to concurrent update"),
             errdetail("Another transaction changed %s of a record of the view \"%s\" after this statement "
                       "read it.",
                       what, view.viewName),
             errhint("Run the statement again, as after any serialization failure.")));
}

// The newest version of the row at tid, as the latest snapshot sees it.
ItemPointerData newestVersion(Oid table, ItemPointerData tid)
{
    Relation relation = table_open(table, AccessShareLock);
    Snapshot snapshot = RegisterSnapshot(GetLatestSnapshot());
    TableScanDesc scan = table_beginscan_tid(relation, snapshot);
    table_tuple_get_latest_tid(scan, &tid);
    table_endscan(scan);
    UnregisterSnapshot(snapshot);
    table_close(relation, AccessShareLock);
    return tid;
}

Bytes partOfLine(const ChildView &view, Bytes record, int c, int32 line)
{
    const MvPosition at = mvLinePosition(view.columns[c].position, line);
    int32 start;
    int32 length;
    mvLocate(record.data, record.length, at.field, at.value, at.subvalue, &start, &length);
    return Bytes{record.data + start, length};
}

// See the file's head: a version of the row that the statement did not read.
void checkChanged(const ChildFrame &frame, const PendingRecord &record, Bytes current, Oid table, ItemPointer tid,
                  bool own)
{
    const ChildView &view = *frame.shape;
    FoundRow read;
    if (!findRowByKey(const_cast<ChildFrame *>(&frame), record.key, true, &read))
        refuseConcurrent(view, own, "the row");
    if (read.table == table && ItemPointerEquals(&read.tid, tid))
        return;
    ItemPointerData newest = newestVersion(read.table, read.tid);
    if (read.table != table || !ItemPointerEquals(&newest, tid))
        refuseConcurrent(view, own, "the row");
    if (recordLines(view, read.record) != recordLines(view, current))
        refuseConcurrent(view, own, "the number of lines");
    for (int32 i = 0; i < record.count; ++i) {
        const PendingChange &change = record.changes[i];
        if (change.kind == MvLineChangeKind::insert)
            continue;
        for (int c = 0; c < view.count; ++c)
            if (!sameBytes(partOfLine(view, read.record, c, change.line), partOfLine(view, current, c, change.line)))
                refuseConcurrent(view, own, psprintf("line %d", change.line));
    }
}

// The record with one record's changes applied, in their order: the updates
// in one write of all their parts, each removal and insertion as an edit of
// each column's part, as kavrin_delete and kavrin_insert make it. Null when
// the record stays as it is.
varlena *applyChanges(const ChildView &view, const PendingRecord &record, Bytes data)
{
    if (record.count > 0 && record.changes[0].kind == MvLineChangeKind::update) {
        int32 writes = 0;
        for (int32 i = 0; i < record.count; ++i)
            for (int c = 0; c < view.count; ++c)
                writes += record.changes[i].written[c] ? 1 : 0;
        MvPosition *positions = static_cast<MvPosition *>(palloc(sizeof(MvPosition) * (writes + 1)));
        MvWrite *unordered = static_cast<MvWrite *>(palloc(sizeof(MvWrite) * (writes + 1)));
        int32 w = 0;
        for (int32 i = 0; i < record.count; ++i) {
            for (int c = 0; c < view.count; ++c) {
                if (!record.changes[i].written[c])
                    continue;
                positions[w] = mvLinePosition(view.columns[c].position, record.changes[i].line);
                unordered[w] =
                    MvWrite{positions[w], record.changes[i].parts[c].data, record.changes[i].parts[c].length};
                ++w;
            }
        }
        int32 *order = static_cast<int32 *>(palloc(sizeof(int32) * (writes + 1)));
        mvPositionOrder(positions, writes, order);
        MvWrite *ordered = static_cast<MvWrite *>(palloc(sizeof(MvWrite) * (writes + 1)));
        for (int32 k = 0; k < writes; ++k)
            ordered[k] = unordered[order[k]];
        const MvWritesPlan plan = mvPlanWrites(data.data, data.length, ordered, writes);
        if (plan.unchanged)
            return nullptr;
        varlena *result = allocateResult(plan.length, "a write through a child view");
        mvApplyWrites(plan, data.data, data.length, ordered, writes, VARDATA(result));
        return result;
    }
    varlena *result = nullptr;
    for (int32 i = 0; i < record.count; ++i) {
        const PendingChange &change = record.changes[i];
        const MvEditKind kind = change.kind == MvLineChangeKind::remove ? MvEditKind::remove : MvEditKind::insert;
        for (int c = 0; c < view.count; ++c) {
            CHECK_FOR_INTERRUPTS();
            const MvPosition at = mvLinePosition(view.columns[c].position, change.line);
            const Bytes part = kind == MvEditKind::insert ? change.parts[c] : Bytes{"", 0};
            const MvEdit edit = mvPlanEdit(kind, data.data, data.length, at.field, at.value, at.subvalue, part.length);
            varlena *edited = allocateResult(edit.length, "a write through a child view");
            mvWriteEdit(edit, data.data, data.length, part.data, part.length, VARDATA(edited));
            if (result != nullptr)
                pfree(result);
            result = edited;
            data = Bytes{VARDATA(edited), static_cast<int32>(edit.length)};
        }
    }
    return result;
}

constexpr int kFrameArgument = 0;
constexpr int kRecordArgument = 1;
constexpr int kXminArgument = 2;
constexpr int kTableArgument = 3;
constexpr int kTidArgument = 4;
constexpr int kFirstKeyArgument = 5;

// The applying frame that argument 0 names, and the record of the key given
// from argument first on, or null.
PendingRecord *recordOfArguments(FunctionCallInfo fcinfo, int first, const char *function, ChildFrame **found)
{
    ChildFrame *frame =
        PG_ARGISNULL(kFrameArgument) ? nullptr : applyingFrame(static_cast<uint64>(PG_GETARG_INT64(kFrameArgument)));
    if (frame == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("%s writes the changes of a statement through a child view", function),
                        errdetail("No such statement's changes are being written.")));
    const ChildView &view = *frame->shape;
    if (PG_NARGS() != first + view.keyCount)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("%s takes the %d columns of the key", function, view.keyCount)));
    constexpr int kKeyColumns = 8;
    Datum given[kKeyColumns];
    Datum *key = view.keyCount <= kKeyColumns ? given : static_cast<Datum *>(palloc(sizeof(Datum) * view.keyCount));
    // The key's types are the call's, checked once.
    if (fcinfo->flinfo->fn_extra != frame) {
        for (int i = 0; i < view.keyCount; ++i)
            if (get_fn_expr_argtype(fcinfo->flinfo, first + i) != view.keyTypes[i])
                ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                                errmsg("%s takes the key of \"%s\" as its type", function, view.viewName)));
        fcinfo->flinfo->fn_extra = frame;
    }
    for (int i = 0; i < view.keyCount; ++i) {
        if (PG_ARGISNULL(first + i))
            return nullptr;
        key[i] = PG_GETARG_DATUM(first + i);
    }
    *found = frame;
    return pendingRecord(frame, key, false);
}

Datum applyRecord(FunctionCallInfo fcinfo, bool byteaRecord)
{
    for (int argument : {kXminArgument, kTableArgument, kTidArgument})
        if (PG_ARGISNULL(argument))
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("kavrin_child_apply takes NULL for the record only")));
    ChildFrame *frame;
    PendingRecord *record = recordOfArguments(fcinfo, kFirstKeyArgument, "kavrin_child_apply", &frame);
    if (record == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("kavrin_child_apply has no changes for this key")));
    const ChildView &view = *frame->shape;
    const Bytes current = PG_ARGISNULL(kRecordArgument) ? Bytes{"", 0} : argumentBytes(fcinfo, kRecordArgument);

    // Whether the version written is one the statement's snapshot saw; one
    // this transaction made may be one a statement inside this one made.
    const TransactionId xmin = DatumGetTransactionId(PG_GETARG_DATUM(kXminArgument));
    const bool own = TransactionIdIsNormal(xmin) && TransactionIdIsCurrentTransactionId(xmin);
    const bool seen = !TransactionIdIsNormal(xmin) || (!own && !XidInMVCCSnapshot(xmin, frame->snapshot));
    if (!seen)
        checkChanged(*frame, *record, current, PG_GETARG_OID(kTableArgument),
                     reinterpret_cast<ItemPointer>(PG_GETARG_POINTER(kTidArgument)), own);
    record->found = true;

    varlena *value = applyChanges(view, *record, current);
    if (value == nullptr) {
        if (!PG_ARGISNULL(kRecordArgument))
            PG_RETURN_DATUM(PG_GETARG_DATUM(kRecordArgument));
        value = allocateResult(0, "a write through a child view");
    }
    if (!byteaRecord)
        checkTextResult(value, Made::text);
    PG_RETURN_POINTER(value);
}

} // namespace

bool sameChange(const ChildView &view, const PendingChange &a, const PendingChange &b)
{
    for (int c = 0; c < view.count; ++c)
        if (a.written[c] != b.written[c] || (a.written[c] && !sameBytes(a.parts[c], b.parts[c])))
            return false;
    return true;
}

void applyChildFrame(ChildFrame *frame, Oid schemaId)
{
    ChildView &view = *frame->shape;
    if (frame->recordCount == 0)
        return;
    for (int32 r = 0; r < frame->recordCount; ++r)
        planRecord(view, frame->records[r]);
    checkCaller(*frame);

    // The frame's id, and unless the table is scanned, the keys: an array for
    // each column of the key.
    const bool scanned = scansTable(*frame);
    const int arguments = scanned ? 1 : 1 + view.keyCount;
    Oid *types = static_cast<Oid *>(palloc(sizeof(Oid) * (1 + view.keyCount)));
    Datum *values = static_cast<Datum *>(palloc(sizeof(Datum) * (1 + view.keyCount)));
    types[0] = INT8OID;
    values[0] = Int64GetDatum(static_cast<int64>(frame->id));
    Datum *column = static_cast<Datum *>(palloc(sizeof(Datum) * frame->recordCount));
    for (int i = 0; i < view.keyCount; ++i) {
        types[1 + i] = get_array_type(view.keyTypes[i]);
        if (!OidIsValid(types[1 + i]))
            ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                            errmsg("type %s of a key column of \"%s\" has no array type",
                                   format_type_be(view.keyTypes[i]), get_rel_name(view.table))));
        if (scanned)
            continue;
        for (int32 r = 0; r < frame->recordCount; ++r)
            column[r] = frame->records[r]->key[i];
        values[1 + i] = PointerGetDatum(construct_array(column, frame->recordCount, view.keyTypes[i],
                                                        view.keyLengths[i], view.keyByValue[i], view.keyAlign[i]));
    }
    SPIPlanPtr plan = nullptr;

    Oid caller;
    int context;
    GetUserIdAndSecContext(&caller, &context);
    frame->applying = true;
    uint64 processed = 0;
    PG_TRY();
    {
        SetUserIdAndSecContext(view.owner, context | SECURITY_LOCAL_USERID_CHANGE);
        if (SPI_connect() != SPI_OK_CONNECT)
            elog(ERROR, "child view: SPI_connect failed");
        plan = childApplyPlan(frame->shape, scanned ? 1 : 0,
                              applyStatement(view, quote_identifier(get_namespace_name(schemaId)), scanned), arguments,
                              types);
        const int result = SPI_execute_plan(plan, values, nullptr, false, 0);
        if (result != SPI_OK_UPDATE)
            elog(ERROR, "child view: SPI_execute_plan failed (%d)", result);
        processed = SPI_processed;
        SPI_finish();
    }
    PG_FINALLY();
    {
        SetUserIdAndSecContext(caller, context);
        frame->applying = false;
    }
    PG_END_TRY();
    if (processed != static_cast<uint64>(frame->recordCount)) {
        // A new line's record not looked up before, and not in the table at
        // the statement's start, was never there.
        for (int32 r = 0; r < frame->recordCount; ++r) {
            FoundRow row;
            PendingRecord *record = frame->records[r];
            if (record->unlooked && !record->found && !findRowByKey(frame, record->key, false, &row))
                refuseMissingRow(view);
        }
        refuseConcurrent(view, false, "the key");
    }
    endLookups(frame);
}

// kavrin_child_apply(frame bigint, n bigint, rec, row_xmin xid, row_table oid,
// row_tid tid): record n of the statement's changes written into rec.
extern "C" Datum kavrin_child_apply(PG_FUNCTION_ARGS)
{
    return applyRecord(fcinfo, false);
}

extern "C" Datum kavrin_child_apply_bytea(PG_FUNCTION_ARGS)
{
    return applyRecord(fcinfo, true);
}

// kavrin_child_pending(frame bigint, VARIADIC key "any"): whether the
// statement's changes being written hold a record of the key.
extern "C" Datum kavrin_child_pending(PG_FUNCTION_ARGS)
{
    ChildFrame *frame;
    PG_RETURN_BOOL(recordOfArguments(fcinfo, 1, "kavrin_child_pending", &frame) != nullptr);
}

// kavrin_child_key(key_index regclass): true. A child view's WHERE names its
// table's key's index with it, so that the index cannot be dropped while the
// view stands; immutable, so that a plan keeps nothing of it.
extern "C" Datum kavrin_child_key(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(true);
}
