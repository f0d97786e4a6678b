// The application's date, time and date-time notation as server values: read
// from a part for the extractors and typed rows, and written by
// kavrin_date_number and kavrin_time_number.
#ifndef ZOROVUDI_PG_NOTATION_H
#define ZOROVUDI_PG_NOTATION_H

#include "frame.h"

// Read from a non-empty part: a day number as a date, seconds as an interval,
// a decimal day number as a timestamp. Errors name the routine
// (mvExtractDate, mvExtractTime, mvExtractDatetime).
Datum dateFromPart(Bytes part);
Datum intervalFromPart(Bytes part);
Datum timestampFromPart(Bytes part);

#endif
