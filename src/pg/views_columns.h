// The columns that kavrin_create_view defines, read from their specs
// "name type position": the name an identifier (quoted or not), the type a
// type name as the server reads one, the position as kavrin_to_record takes
// it.
#ifndef ZOROVUDI_PG_VIEWS_COLUMNS_H
#define ZOROVUDI_PG_VIEWS_COLUMNS_H

#include "records/positions.h"

#include "frame.h"

struct ViewColumn {
    const char *name; // as the catalog holds it: folded to lower case unless quoted
    Oid type;
    int32 typmod;
    MvPosition position; // canonical
};

// Reads one column definition ("name type position"); errors quote it.
ViewColumn readViewColumn(const char *definition);

// A canonical position as it is written: F, F.V or F.V.S (0 the record).
const char *positionText(MvPosition canonical);

#endif
