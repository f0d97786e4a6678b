// Child views of associations, made by kavrin_create_child_view: a row for
// each line of an association, which takes UPDATE, INSERT and DELETE of lines.
// The view is
//
//   SELECT t.key..., l.line, l.column...
//   FROM [ONLY] table t, LATERAL schema.kavrin_lines(t.record, 'position', ...) AS l(line integer, column type, ...)
//   WHERE schema.kavrin_child_key('key index'::regclass)
//
// with three triggers: before each statement one opens the statement's
// changes (child_views_triggers.cpp), instead of each row one records the
// row's change, after each statement one applies them all to the table in
// one UPDATE (child_views_apply.cpp). What the triggers need is read from the
// view's definition (child_views_shape.cpp), which follows renames and which
// pg_dump keeps, so that the view's owner's rights, with which the table is
// written, act on no other table than the view reads.
#ifndef ZOROVUDI_PG_CHILD_VIEWS_H
#define ZOROVUDI_PG_CHILD_VIEWS_H

#include "records/lines.h"
#include "records/positions.h"

#include "parts_read.h"
#include "parts_write.h"

#include "frame.h"

extern "C" {
#include "access/attnum.h"
#include "storage/itemptr.h"
#include "utils/relcache.h"
#include "utils/snapshot.h"
}

// A definition read once and kept by the backend (child_views_cache.cpp).
struct CachedChildView;

// A column of the association.
struct ChildColumn {
    const char *name;
    Oid type;
    int32 typmod;
    int16 length; // of the type, for comparing images
    bool byValue;
    MvPosition position; // canonical: a field or a value
    ColumnRule read;     // a line's part as the view reads it
    WriteColumn write;   // a value as a line's part; its position is set to the line written
    // Two values write the same non-empty part only when they are the same
    // value, which reads back as itself (text, integers, numeric, dates, ...).
    bool exact;
};

// What a child view's definition says, read once and kept by the backend.
struct ChildView {
    Oid view;
    const char *viewName;
    Oid owner;
    Oid table;
    const char *tableName;      // quoted and qualified
    const char *only;           // "ONLY " or nothing, as the view reads the table
    AttrNumber recordAttribute; // of the table
    const char *recordName;     // quoted
    const char *recordColumn;   // as the catalog holds it, to find it in a partition
    bool byteaRecord;
    Oid keyIndex;
    int keyCount;              // the view's first columns
    AttrNumber *keyAttributes; // of the table
    Oid *keyTypes;
    int16 *keyLengths;
    bool *keyByValue;
    const char **keyNames;   // quoted
    const char **keyColumns; // as the catalog holds them
    char *keyAlign;
    const char **keyEquality; // OPERATOR(schema.=) of the index
    bool keyImageEquality;    // keys are equal only when their bytes are (integers, text of a deterministic collation)
    int count;                // the association's columns, after the key and the line
    ChildColumn *columns;
    bool fixedSettings; // some column's written form depends on the session's settings
    // For counting the lines of a record.
    MvPosition *positions;
    int32 *order;
    unsigned char *marks;
    // What reading a part back reuses, in the memory of the definition, where
    // the columns' rules keep what they cache (a domain's constraints).
    PartReader reader;
    CachedChildView *cached; // null when read for a caller alone
};

// The view's attribute (from 0) of the line, and of association column c.
inline int lineAttribute(const ChildView &view)
{
    return view.keyCount;
}
inline int columnAttribute(const ChildView &view, int c)
{
    return view.keyCount + 1 + c;
}

// Reads the view's definition into context, or refuses a view that
// kavrin_create_child_view did not make. schema: the extension's.
ChildView *readChildView(Relation view, Oid schema, MemoryContext context);

// The view's definition as the backend keeps it from statement to statement,
// read again after the view or its table changes; held until released.
ChildView *holdChildView(Relation view, Oid schema);
void releaseChildView(ChildView *view);

// The functions that a child view's triggers call, which each statement
// checks it has.
Oid childTriggerFunction(ChildView *view, const char *name);

// The plan of the statement that applies a frame's changes, one for each
// form of it, prepared once for the view and kept.
struct _SPI_plan;
_SPI_plan *childApplyPlan(ChildView *view, int form, const char *sql, int arguments, Oid *types);

// One change of a line, as the row trigger recorded it.
struct PendingChange {
    MvLineChangeKind kind;
    bool appended;
    int32 line;
    bool *written; // update: the columns written; insert: all of them
    Bytes *parts;  // their new parts
};

// The changes of one record.
struct PendingRecord {
    Datum *key;    // as the table holds it
    Bytes image;   // the key's bytes, which tell records apart
    uint32 hash;   // of the image
    bool found;    // kavrin_child_apply was asked for it
    bool unlooked; // taken from a new line's key, not looked up in the table
    int32 lines;   // for inserts: the lines the statement saw, or -1
    int32 appended;
    int32 count;
    int32 capacity;
    PendingChange *changes;
};

struct KeyLookup;

struct RecordSlot {
    uint32 hash;
    PendingRecord *record;
};

// A statement's changes through one child view: made before the statement,
// filled by its rows, applied after it. Its memory is a child of the
// statement's executor state, so that an error, which frees that, drops it.
struct ChildFrame {
    ChildFrame *next;
    uint64 id;
    MemoryContext executor; // the statement's
    MemoryContext context;
    SubTransactionId subtransaction;
    Oid view;
    ChildView *shape;
    Snapshot snapshot; // the statement's, which its rows were read with
    PendingRecord **records;
    int32 recordCount;
    int32 recordCapacity;
    PendingRecord *last;      // the record of the last row, which the next is most often of
    struct RecordSlot *slots; // the records by their keys' hash, open addressing
    uint32 slotCount;         // a power of 2, at least twice the records
    bool kinds[3];            // of the changes recorded, by MvLineChangeKind
    bool applying;
    KeyLookup *lookup; // the key's index kept open for the statement's lookups
};

// Whether two changes of a line write the same parts.
bool sameChange(const ChildView &view, const PendingChange &a, const PendingChange &b);

// The frame's record of the key as the table holds it: made on its first
// change when add is true, else null when there is none (child_views_records.cpp).
PendingRecord *pendingRecord(ChildFrame *frame, const Datum *key, bool add);

// The frame of the given id that is being applied, or null.
ChildFrame *applyingFrame(uint64 id);

// A row of the table found by its key: where it is and its record, copied.
struct FoundRow {
    Oid table; // a partition's, for a partitioned table
    ItemPointerData tid;
    Bytes record;
    Datum *key; // as the table holds it
};

// The row with the key under the statement's snapshot, through the key's
// index (each leaf of a partitioned one), with its record when asked for.
// Reads the table past the caller's privileges: only for the view's own
// purposes. The index stays open for the statement's next lookup, until
// endLookups.
bool findRowByKey(ChildFrame *frame, const Datum *key, bool withRecord, FoundRow *found);
void endLookups(ChildFrame *frame);

// The number of lines of the record, as kavrin_lines reads them.
int32 recordLines(const ChildView &view, Bytes record);

// A new line's key that no row of the table has: 23503.
[[noreturn]] void refuseMissingRow(const ChildView &view);

// Applies a statement's changes to the table in one UPDATE, with the view's
// owner's rights (child_views_apply.cpp).
void applyChildFrame(ChildFrame *frame, Oid schema);

#endif
