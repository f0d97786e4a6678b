// What keeps a write through a view made by kavrin_create_view as safe as a
// write on its table while other transactions change the same rows.
//
// A view's rules find the table's row t by its key from the view's row OLD,
// which the statement's snapshot read. In READ COMMITTED, when t changed
// after that snapshot, the server waits for the change to commit and checks
// the statement again on t's newest version, but it keeps OLD (and every
// value computed from it: the statement's WHERE, SET and NEW) as it was. So
// the rules ask three things of each row:
//
// - kavrin_view_seen(t.xmin): is t the version the snapshot read? Only the
//   newest version checked again after such a wait is not.
// - kavrin_view_same(view, current..., old...), asked only of a row that was
//   not seen: does the view read of t's newest version what OLD holds, value
//   for value and byte for byte? Then whatever the statement computed from
//   OLD comes out as it would on the newest row, and the write goes on, as on
//   a table; otherwise the statement fails with 40001, as REPEATABLE READ
//   does, rather than revert the other change or judge a stale row.
// - kavrin_view_key(key index, old key...), on OLD's side of the rules' join:
//   in such a second check, is a row with OLD's key still there? A row whose
//   key changed is no longer found by the key, and the server would skip it
//   without a word; the key's change is then a 40001 too.
//
// Outside a second check each is one comparison or a flag already cached.

#include "frame.h"

extern "C" {
#include "access/genam.h"
#include "access/relscan.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/transam.h"
#include "access/xact.h"
#include "catalog/index.h"
#include "catalog/pg_inherits.h"
#include "catalog/pg_class.h"
#include "executor/tuptable.h"
#include "nodes/pg_list.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "access/stratnum.h"
#include "utils/datum.h"
#include "utils/syscache.h"
#include "access/htup_details.h"
#include "miscadmin.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

PG_FUNCTION_INFO_V1(kavrin_view_seen);
PG_FUNCTION_INFO_V1(kavrin_view_same);
PG_FUNCTION_INFO_V1(kavrin_view_key);
}

#include <cstring>

namespace {

[[noreturn]] void refuseChangedRow(Oid view, const char *what)
{
    const char *name = get_rel_name(view);
    ereport(ERROR, (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
                    errmsg("could not serialize access due to concurrent update"),
                    errdetail("Another transaction changed %s of a row of the view \"%s\" after this statement "
                              "read it.",
                              what, name != nullptr ? name : "?"),
                    errhint("Run the statement again, as after any serialization failure.")));
}

// ---- kavrin_view_same -------------------------------------------------------

struct ValueKind {
    int16 length;
    bool byValue;
};

// Arguments after the view: the view's columns as t's newest version holds
// them, then the same columns of OLD.
constexpr int kFirstCompared = 1;

ValueKind *kindsFor(FunctionCallInfo fcinfo, int pairs)
{
    if (fcinfo->flinfo->fn_extra != nullptr)
        return static_cast<ValueKind *>(fcinfo->flinfo->fn_extra);
    ValueKind *kinds = static_cast<ValueKind *>(MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, sizeof(ValueKind) * pairs));
    for (int i = 0; i < pairs; ++i) {
        const Oid current = get_fn_expr_argtype(fcinfo->flinfo, kFirstCompared + i);
        const Oid old = get_fn_expr_argtype(fcinfo->flinfo, kFirstCompared + pairs + i);
        if (!OidIsValid(current) || current != old)
            ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                            errmsg("kavrin_view_same compares values of one type in pairs"),
                            errdetail("Value %d is of type %s, its pair of type %s.", i + 1,
                                      format_type_be(current), format_type_be(old))));
        get_typlenbyval(current, &kinds[i].length, &kinds[i].byValue);
    }
    fcinfo->flinfo->fn_extra = kinds;
    return kinds;
}

} // namespace

// kavrin_view_seen(xmin xid): whether a row version with this xmin is one
// the statement's snapshot sees. Strict.
extern "C" Datum kavrin_view_seen(PG_FUNCTION_ARGS)
{
    const TransactionId xmin = DatumGetTransactionId(PG_GETARG_DATUM(0));
    if (!TransactionIdIsNormal(xmin) || !ActiveSnapshotSet())
        PG_RETURN_BOOL(true);
    if (TransactionIdIsCurrentTransactionId(xmin))
        PG_RETURN_BOOL(true);
    PG_RETURN_BOOL(!XidInMVCCSnapshot(xmin, GetActiveSnapshot()));
}

// kavrin_view_same(view regclass, VARIADIC "any"): true when each current
// value is byte for byte its old one (NULL with NULL); otherwise 40001.
extern "C" Datum kavrin_view_same(PG_FUNCTION_ARGS)
{
    const Oid view = PG_ARGISNULL(0) ? InvalidOid : PG_GETARG_OID(0);
    const int compared = PG_NARGS() - kFirstCompared;
    if (compared % 2 != 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("kavrin_view_same compares values in pairs, but was given %d", compared)));
    const int pairs = compared / 2;
    const ValueKind *kinds = kindsFor(fcinfo, pairs);
    for (int i = 0; i < pairs; ++i) {
        const int current = kFirstCompared + i;
        const int old = kFirstCompared + pairs + i;
        if (PG_ARGISNULL(current) || PG_ARGISNULL(old)) {
            if (PG_ARGISNULL(current) != PG_ARGISNULL(old))
                refuseChangedRow(view, "a column");
            continue;
        }
        if (!datum_image_eq(PG_GETARG_DATUM(current), PG_GETARG_DATUM(old), kinds[i].byValue, kinds[i].length))
            refuseChangedRow(view, "a column");
    }
    PG_RETURN_BOOL(true);
}

// ---- kavrin_view_key --------------------------------------------------------

namespace {

// The server checks a statement again in an executor state of its own,
// made inside the statement's; a function's call information lives in the
// executor state that runs it. So a call made in a second check is one whose
// executor state sits within another.
bool inSecondCheck(FmgrInfo *flinfo)
{
    const MemoryContext own = flinfo->fn_mcxt;
    if (own == nullptr || own->name == nullptr || std::strcmp(own->name, "ExecutorState") != 0)
        return false;
    for (MemoryContext c = own->parent; c != nullptr; c = c->parent)
        if (c->name != nullptr && std::strcmp(c->name, "ExecutorState") == 0)
            return true;
    return false;
}

enum class KeyCheck : char { notNeeded = 1, needed = 2 };

// Whether a row with the key exists in one index of the key (a leaf of a
// partitioned one), under the latest snapshot.
bool keyFoundIn(Oid indexId, FunctionCallInfo fcinfo, int first, int columns, Snapshot snapshot)
{
    Relation index = index_open(indexId, AccessShareLock);
    if (index->rd_index->indnkeyatts != columns)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("index \"%s\" has %d key columns, not %d", RelationGetRelationName(index),
                               index->rd_index->indnkeyatts, columns)));
    Relation heap = table_open(index->rd_index->indrelid, AccessShareLock);
    ScanKeyData *keys = static_cast<ScanKeyData *>(palloc(sizeof(ScanKeyData) * columns));
    for (int i = 0; i < columns; ++i) {
        const Oid type = index->rd_opcintype[i];
        const Oid equality = get_opfamily_member(index->rd_opfamily[i], type, type, BTEqualStrategyNumber);
        if (!OidIsValid(equality))
            ereport(ERROR, (errcode(ERRCODE_UNDEFINED_FUNCTION),
                            errmsg("the key of the view's table has no equality for column %d", i + 1)));
        ScanKeyInit(&keys[i], static_cast<AttrNumber>(i + 1), BTEqualStrategyNumber, get_opcode(equality),
                    PG_GETARG_DATUM(first + i));
        keys[i].sk_collation = index->rd_indcollation[i];
    }
#if PG_VERSION_NUM >= 180000
    IndexScanDesc scan = index_beginscan(heap, index, snapshot, nullptr, columns, 0);
#else
    IndexScanDesc scan = index_beginscan(heap, index, snapshot, columns, 0);
#endif
    index_rescan(scan, keys, columns, nullptr, 0);
    TupleTableSlot *slot = table_slot_create(heap, nullptr);
    const bool found = index_getnext_slot(scan, ForwardScanDirection, slot);
    ExecDropSingleTupleTableSlot(slot);
    index_endscan(scan);
    table_close(heap, AccessShareLock);
    index_close(index, AccessShareLock);
    return found;
}

// The lookup reads the table past its privileges: only for a caller who may
// read the view, of a view whose owner may read the table, so that it tells
// nobody of a key they could not see.
bool mayLookUp(Oid view, Oid indexId)
{
    if (pg_class_aclcheck(view, GetUserId(), ACL_SELECT) != ACLCHECK_OK)
        return false;
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(view));
    if (!HeapTupleIsValid(tuple))
        return false;
    const Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->relowner;
    ReleaseSysCache(tuple);
    const Oid table = IndexGetRelation(indexId, true);
    return OidIsValid(table) && pg_class_aclcheck(table, owner, ACL_SELECT) == ACLCHECK_OK;
}

bool keyFound(Oid indexId, FunctionCallInfo fcinfo, int first, int columns)
{
    Snapshot snapshot = RegisterSnapshot(GetLatestSnapshot());
    bool found = false;
    if (get_rel_relkind(indexId) == RELKIND_PARTITIONED_INDEX) {
        List *all = find_all_inheritors(indexId, AccessShareLock, nullptr);
        ListCell *cell;
        foreach (cell, all) {
            const Oid leaf = lfirst_oid(cell);
            if (get_rel_relkind(leaf) == RELKIND_INDEX && keyFoundIn(leaf, fcinfo, first, columns, snapshot)) {
                found = true;
                break;
            }
        }
    } else {
        found = keyFoundIn(indexId, fcinfo, first, columns, snapshot);
    }
    UnregisterSnapshot(snapshot);
    return found;
}

} // namespace

// kavrin_view_key(view regclass, key_index regclass, VARIADIC "any"): true,
// or 40001 when called in a second check and no row holds the key any more.
// The rules name the key's index here, which makes them depend on it: the
// key cannot be dropped from under the view.
extern "C" Datum kavrin_view_key(PG_FUNCTION_ARGS)
{
    FmgrInfo *flinfo = fcinfo->flinfo;
    if (flinfo->fn_extra == nullptr) {
        KeyCheck *check = static_cast<KeyCheck *>(MemoryContextAlloc(flinfo->fn_mcxt, sizeof(KeyCheck)));
        *check = inSecondCheck(flinfo) ? KeyCheck::needed : KeyCheck::notNeeded;
        flinfo->fn_extra = check;
    }
    if (*static_cast<KeyCheck *>(flinfo->fn_extra) == KeyCheck::notNeeded)
        PG_RETURN_BOOL(true);
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        PG_RETURN_BOOL(true);
    constexpr int kFirstKey = 2;
    const int columns = PG_NARGS() - kFirstKey;
    for (int i = 0; i < columns; ++i)
        if (PG_ARGISNULL(kFirstKey + i))
            PG_RETURN_BOOL(true);
    // A caller who may not look is told of a change it cannot rule out.
    if (!mayLookUp(PG_GETARG_OID(0), PG_GETARG_OID(1)) || !keyFound(PG_GETARG_OID(1), fcinfo, kFirstKey, columns))
        refuseChangedRow(PG_GETARG_OID(0), "the key");
    PG_RETURN_BOOL(true);
}
