// The dictionary: the table kavrin_dictionary, one row a field of a table's
// records, written by kavrin_define and kavrin_undefine, and read by name
// (kavrin_create_view takes a bare name from it).
#ifndef ZOROVUDI_PG_DICTIONARY_H
#define ZOROVUDI_PG_DICTIONARY_H

#include "views_columns.h"

#include "frame.h"

struct DictionaryEntry {
    ViewColumn column;       // as readViewColumn reads the entry's spec, conversion and all
    bool multivalued;        // of an array type
    const char *association; // or null
    const char *heading;     // or null
    char justification;      // 'L' or 'R'
};

// The entry of field `name` (as the catalog holds names) of the record
// column `recordColumn` of table `source`: false when there is none. Reads
// with the caller's rights (everyone may read the dictionary), in its own
// SPI connection, so a caller inside one may call it; the entry is in the
// caller's memory context. A type the entry names that is gone is an error.
bool readDictionaryEntry(Oid source, const char *recordColumn, const char *name, DictionaryEntry *entry);

#endif
