// The server's old integer reader, on which the application's day and second
// numbers are read.
#ifndef ZOROVUDI_RECORDS_INT32_H
#define ZOROVUDI_RECORDS_INT32_H

#include "pure/no_server_headers.h"

#include <cstdint>

enum class IntReadStatus { ok, syntax, range };

// Reads a signed 32-bit integer as the server's old pg_atoi(text, 4, terminator)
// did: leading white space and one sign, trailing white space, and nothing but
// the end or the terminator after it (what follows the terminator is not read).
IntReadStatus mvReadInt32(const char *text, char terminator, int32_t *out);

#endif
