// time and time(hh:mm): a time of day stored as seconds since midnight, 0 to
// 86399, shown on a 24-hour clock. hh:mm shows the minute the time is in, as
// a clock does (23:59:59 is 23:59): it drops the seconds, and takes back only
// whole minutes.
#ifndef ZOROVUDI_CONVERT_TIMES_H
#define ZOROVUDI_CONVERT_TIMES_H

#include "pure/no_server_headers.h"

#include "convert/conversion.h"
#include "convert/piece.h"

constexpr int32_t kSecondsPerDay = 86400;

// Reads stored seconds (digits with an optional sign) of a time of day.
MvPieceResult mvReadSeconds(const char *stored, int32_t n, int32_t *seconds);

// Shown: hh:mm:ss or hh:mm, each in two digits.
MvPieceResult mvTimeShown(const MvConversion &conversion, const char *stored, int32_t n, MvOutput *out);

// Shown: as shown, but the hour may have one digit. Stored: the seconds in
// their normal form.
MvPieceResult mvTimeStored(const MvConversion &conversion, const char *shown, int32_t n, MvOutput *out);

#endif
