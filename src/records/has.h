// Whether a field holds a value: the test that kavrin_has makes, in place of
// building the field's array of values and searching it.
#ifndef ZOROVUDI_RECORDS_HAS_H
#define ZOROVUDI_RECORDS_HAS_H

#include "pure/no_server_headers.h"

#include <cstdint>

// True when some value of field `field` of data[0, n) is byte for byte
// value[0, length): some element of the list that mvListOf gives for
// (field, 0), so an empty or absent field holds nothing, not even the empty
// value. Reads the record once, up to the end of that field.
bool mvHasValue(const char *data, int32_t n, int32_t field, const char *value, int32_t length);

#endif
