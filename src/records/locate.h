// Locating a field, value or subvalue inside a multivalue record.
#ifndef ZOROVUDI_RECORDS_LOCATE_H
#define ZOROVUDI_RECORDS_LOCATE_H

#include "pure/no_server_headers.h"

#include <cstdint>

// Finds the part of data[0, n) that field, value and subvalue select and writes
// its byte range to *start and *length. Parts are numbered from 1; 0 takes the
// whole of the part above (or counts as 1 below a number that is not 0); a
// negative number selects nothing. An absent part gives (0, 0). Never fails.
void mvLocate(const char *data, int32_t n, int32_t field, int32_t value, int32_t subvalue, int32_t *start,
              int32_t *length);

#endif
