// The table a view made by kavrin_create_view reads and writes: its columns
// other than the record column, the key its rules find a row by, and how
// the view's statements name it.
#ifndef ZOROVUDI_PG_VIEWS_SOURCE_H
#define ZOROVUDI_PG_VIEWS_SOURCE_H

#include "frame.h"

extern "C" {
#include "access/attnum.h"
}

// A column of the table other than the record column.
struct TableColumn {
    const char *name; // quoted
    AttrNumber number;
    bool written; // set by INSERT and UPDATE: not generated, not an identity GENERATED ALWAYS
};

// A column of the key, with the equality of its index written out, so that
// no operator of the caller's search_path can stand in for it.
struct KeyColumn {
    AttrNumber number;
    const char *equality; // OPERATOR(schema.=)
};

struct ViewSource {
    Oid relation;
    const char *qualified; // the table's name, quoted
    // What a statement writes before the name: ONLY for a table that may have
    // inheritance children, whose rows a key of the parent does not tell
    // apart; nothing for a partitioned table, whose partitions share its key.
    const char *only;
    const char *record; // the record column's name, quoted
    Oid recordType;     // text or bytea
    TableColumn *columns;
    int columnCount;
    KeyColumn *key;
    int keyCount;
    const char *keyIndex; // the key's index, as a quoted literal of its qualified name
};

// Reads the table or refuses it: not a table, no such record column, a record
// column neither text nor bytea, no key. The caller names the function that
// makes the view in its errors.
ViewSource readViewSource(Oid relationId, Name recordName);

// The quoted name of table column `number`.
const char *tableColumnName(const ViewSource &source, AttrNumber number);

#endif
