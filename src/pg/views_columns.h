// The columns that kavrin_create_view defines and the dictionary keeps, read
// from their specs "name type position [conversion]": the name an identifier
// (quoted or not), the type a type name as the server reads one, the
// position as kavrin_to_record takes it (the first word after the name that
// is one, outside parentheses and quotes), then a conversion, if any.
#ifndef ZOROVUDI_PG_VIEWS_COLUMNS_H
#define ZOROVUDI_PG_VIEWS_COLUMNS_H

#include "records/positions.h"

#include "frame.h"

// A conversion's parsed form (convert/conversion.h), which frame files that
// include this after the server's headers need not see.
struct MvConversion;

struct ViewColumn {
    const char *name; // as the catalog holds it: folded to lower case unless quoted
    Oid type;
    int32 typmod;
    MvPosition position;            // canonical
    const MvConversion *conversion; // what follows the position, or null
    bool writable;                  // no conversion, or one that can be written back
};

// Whether a spec may carry a conversion: kavrin_create_view refuses one
// until its views read and write through conversions.
enum class SpecConversion { refused, taken };

// Reads one column definition; errors quote it.
ViewColumn readViewColumn(const char *definition, SpecConversion conversion = SpecConversion::refused);

// A column's position as kavrin_to_record takes it: the position, and its
// conversion after a space when it has one ('9 decimal(2)').
const char *positionAndConversionText(const ViewColumn &column);

// A canonical position as it is written: F, F.V or F.V.S (0 the record).
const char *positionText(MvPosition canonical);

#endif
