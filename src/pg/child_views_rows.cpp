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
#include "utils/memutils.h"
#include "utils/rel.h"
}

#include <cstring>

// An index of the key and its table, open with a scan and a slot.
struct KeyLookup {
    Relation index;
    Relation heap;
    IndexScanDesc scan;
    TupleTableSlot *slot;
    // One equality key for each key column, prepared once by openLookup; findIn then changes only
    // the arguments.
    ScanKeyData *keys;
    KeyLookup *next; // the next leaf of a partitioned index
};

namespace {

// Opens an index and its table for the frame rather than for one row: the struct, keys, scan and
// slot are made in the frame's memory, as the triggers run in per-row memory that is reset under
// them. endLookups closes what is opened here.
KeyLookup *openLookup(const ChildFrame &frame, Oid indexId)
{
    const ChildView &view = *frame.shape;
    KeyLookup *lookup = static_cast<KeyLookup *>(MemoryContextAllocZero(frame.context, sizeof(KeyLookup)));
    MemoryContext previous = MemoryContextSwitchTo(frame.context);
    lookup->index = index_open(indexId, AccessShareLock);
    lookup->heap = table_open(lookup->index->rd_index->indrelid, AccessShareLock);
    lookup->keys = static_cast<ScanKeyData *>(palloc(sizeof(ScanKeyData) * view.keyCount));
    for (int i = 0; i < view.keyCount; ++i) {
        const Oid type = lookup->index->rd_opcintype[i];
        // The operator is taken from the index column's own family and input type, so that the
        // scan finds a key equal exactly when the unique index does.
        const Oid equality = get_opfamily_member(lookup->index->rd_opfamily[i], type, type, BTEqualStrategyNumber);
        // The attribute number is the index's column, counted from 1, not the table's. The zero
        // argument only holds the place until findIn sets the real one.
        ScanKeyInit(&lookup->keys[i], static_cast<AttrNumber>(i + 1), BTEqualStrategyNumber, get_opcode(equality),
                    static_cast<Datum>(0));
        lookup->keys[i].sk_collation = lookup->index->rd_indcollation[i];
    }
#if PG_VERSION_NUM >= 180000
    lookup->scan = index_beginscan(lookup->heap, lookup->index, frame.snapshot, nullptr, view.keyCount, 0);
#else
    lookup->scan = index_beginscan(lookup->heap, lookup->index, frame.snapshot, view.keyCount, 0);
#endif
    lookup->slot = table_slot_create(lookup->heap, nullptr);
    MemoryContextSwitchTo(previous);
    return lookup;
}

// Searches one index and takes the first match, which is enough because readKey accepts only a
// unique index. Without a match it returns before writing to found, so the caller may try the next
// leaf with the same struct.
bool findIn(const ChildView &view, KeyLookup *lookup, const Datum *key, bool withRecord, FoundRow *found)
{
    for (int i = 0; i < view.keyCount; ++i)
        lookup->keys[i].sk_argument = key[i];
    index_rescan(lookup->scan, lookup->keys, view.keyCount, nullptr, 0);
    TupleTableSlot *slot = lookup->slot;
    if (!index_getnext_slot(lookup->scan, ForwardScanDirection, slot))
        return false;
    // A partition's columns may stand at other numbers than the parent's.
    const Oid table = RelationGetRelid(lookup->heap);
    const bool parent = table == view.table;
    found->table = table;
    found->tid = slot->tts_tid;
    bool isNull;
    // A record that is null, or that was not asked for, is given as zero bytes; found does not
    // tell the two apart.
    found->record = Bytes{"", 0};
    if (withRecord) {
        const AttrNumber recordAttribute = parent ? view.recordAttribute : get_attnum(table, view.recordColumn);
        const Datum record = slot_getattr(slot, recordAttribute, &isNull);
        if (!isNull) {
            // The copying form is needed here: the bytes are used after the slot is cleared, and a
            // plain detoast may return a pointer into the slot's row.
            varlena *value = PG_DETOAST_DATUM_COPY(record);
            found->record = Bytes{VARDATA_ANY(value), static_cast<int32>(VARSIZE_ANY_EXHDR(value))};
        }
    }
    found->key = static_cast<Datum *>(palloc(sizeof(Datum) * view.keyCount));
    for (int i = 0; i < view.keyCount; ++i) {
        const AttrNumber attribute = parent ? view.keyAttributes[i] : get_attnum(table, view.keyColumns[i]);
        Datum value = slot_getattr(slot, attribute, &isNull);
        if (view.keyLengths[i] == -1)
            value = PointerGetDatum(PG_DETOAST_DATUM_PACKED(value));
        found->key[i] = datumCopy(value, view.keyByValue[i], view.keyLengths[i]);
    }
    // Clearing lets go of the row that by-reference values point into, so the tid, the record and
    // the key must all have been taken by now.
    ExecClearTuple(slot);
    return true;
}

} // namespace

// Opens the lookups at the frame's first call and keeps them for the next ones. If a partitioned
// index has no leaf, the list stays empty, the answer is false, and the next call looks for leaves
// again.
bool findRowByKey(ChildFrame *frame, const Datum *key, bool withRecord, FoundRow *found)
{
    const ChildView &view = *frame->shape;
    if (frame->lookup == nullptr) {
        if (get_rel_relkind(view.keyIndex) != RELKIND_PARTITIONED_INDEX) {
            frame->lookup = openLookup(*frame, view.keyIndex);
        } else {
            List *all = find_all_inheritors(view.keyIndex, AccessShareLock, nullptr);
            ListCell *cell;
            foreach (cell, all) {
                const Oid leaf = lfirst_oid(cell);
                // The list also holds the partitioned index itself and partitioned indexes between
                // it and the leaves; these have no storage to scan.
                if (get_rel_relkind(leaf) != RELKIND_INDEX)
                    continue;
                KeyLookup *lookup = openLookup(*frame, leaf);
                lookup->next = frame->lookup;
                frame->lookup = lookup;
            }
        }
    }
    for (KeyLookup *lookup = frame->lookup; lookup != nullptr; lookup = lookup->next)
        if (findIn(view, lookup, key, withRecord, found))
            return true;
    return false;
}

// The slot and the scan go before the table and the index they refer to. With the list set to
// null, a second call does nothing and a later search opens the lookups anew.
void endLookups(ChildFrame *frame)
{
    for (KeyLookup *lookup = frame->lookup; lookup != nullptr; lookup = lookup->next) {
        ExecDropSingleTupleTableSlot(lookup->slot);
        index_endscan(lookup->scan);
        table_close(lookup->heap, AccessShareLock);
        index_close(lookup->index, AccessShareLock);
    }
    frame->lookup = nullptr;
}

// Locates the positions' ranges in the record first, as the count is made from them. insertRow
// numbers new lines after this count: with 3 lines, the first appended line is 4 and the second 5.
int32 recordLines(const ChildView &view, Bytes record)
{
    MvRange *ranges = static_cast<MvRange *>(palloc(sizeof(MvRange) * view.count));
    mvLocatePositions(record.data, record.length, view.positions, view.order, view.count, ranges);
    const int32 lines = mvLineCount(record.data, record.length, ranges, view.marks, view.count);
    pfree(ranges);
    return lines;
}
