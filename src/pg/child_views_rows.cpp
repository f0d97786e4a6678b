// A child view's table's row found by its key in C, without a query: the
// record a line is inserted into, and the version of a row that a statement
// read, when it changed meanwhile.

#include "records/lines.h"
#include "records/positions.h"

#include "child_views.h"

extern "C" {
#include "access/genam.h"
#include "access/relscan.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "executor/tuptable.h"
#include "utils/datum.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
}

#include <cstring>

namespace {

bool findIn(const ChildView &view, Oid indexId, const Datum *key, Snapshot snapshot, FoundRow *found)
{
    Relation index = index_open(indexId, AccessShareLock);
    Relation heap = table_open(index->rd_index->indrelid, AccessShareLock);
    ScanKeyData *keys = static_cast<ScanKeyData *>(palloc(sizeof(ScanKeyData) * view.keyCount));
    for (int i = 0; i < view.keyCount; ++i) {
        const Oid type = index->rd_opcintype[i];
        const Oid equality = get_opfamily_member(index->rd_opfamily[i], type, type, BTEqualStrategyNumber);
        ScanKeyInit(&keys[i], static_cast<AttrNumber>(i + 1), BTEqualStrategyNumber, get_opcode(equality), key[i]);
        keys[i].sk_collation = index->rd_indcollation[i];
    }
#if PG_VERSION_NUM >= 180000
    IndexScanDesc scan = index_beginscan(heap, index, snapshot, nullptr, view.keyCount, 0);
#else
    IndexScanDesc scan = index_beginscan(heap, index, snapshot, view.keyCount, 0);
#endif
    index_rescan(scan, keys, view.keyCount, nullptr, 0);
    TupleTableSlot *slot = table_slot_create(heap, nullptr);
    const bool any = index_getnext_slot(scan, ForwardScanDirection, slot);
    if (any) {
        // A partition's columns may stand at other numbers than the parent's.
        const Oid table = RelationGetRelid(heap);
        const bool parent = table == view.table;
        found->table = table;
        found->tid = slot->tts_tid;
        bool isNull;
        const AttrNumber recordAttribute = parent ? view.recordAttribute : get_attnum(table, view.recordColumn);
        const Datum record = slot_getattr(slot, recordAttribute, &isNull);
        if (isNull) {
            found->record = Bytes{"", 0};
        } else {
            varlena *value = PG_DETOAST_DATUM_COPY(record);
            found->record = Bytes{VARDATA_ANY(value), static_cast<int32>(VARSIZE_ANY_EXHDR(value))};
        }
        found->key = static_cast<Datum *>(palloc(sizeof(Datum) * view.keyCount));
        for (int i = 0; i < view.keyCount; ++i) {
            const AttrNumber attribute = parent ? view.keyAttributes[i] : get_attnum(table, view.keyColumns[i]);
            Datum value = slot_getattr(slot, attribute, &isNull);
            if (view.keyLengths[i] == -1)
                value = PointerGetDatum(PG_DETOAST_DATUM_PACKED(value));
            found->key[i] = datumCopy(value, view.keyByValue[i], view.keyLengths[i]);
        }
    }
    ExecDropSingleTupleTableSlot(slot);
    index_endscan(scan);
    table_close(heap, AccessShareLock);
    index_close(index, AccessShareLock);
    return any;
}

} // namespace

bool findRowByKey(const ChildView &view, const Datum *key, Snapshot snapshot, FoundRow *found)
{
    if (get_rel_relkind(view.keyIndex) != RELKIND_PARTITIONED_INDEX)
        return findIn(view, view.keyIndex, key, snapshot, found);
    List *all = find_all_inheritors(view.keyIndex, AccessShareLock, nullptr);
    ListCell *cell;
    foreach (cell, all) {
        const Oid leaf = lfirst_oid(cell);
        if (get_rel_relkind(leaf) == RELKIND_INDEX && findIn(view, leaf, key, snapshot, found))
            return true;
    }
    return false;
}

int32 recordLines(const ChildView &view, Bytes record)
{
    MvRange *ranges = static_cast<MvRange *>(palloc(sizeof(MvRange) * view.count));
    mvLocatePositions(record.data, record.length, view.positions, view.order, view.count, ranges);
    const int32 lines = mvLineCount(record.data, record.length, ranges, view.marks, view.count);
    pfree(ranges);
    return lines;
}
