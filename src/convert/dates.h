// date(FORMAT): a day number shown as a date in a format of its own. Month
// names are English, whatever the server's settings.
#ifndef ZOROVUDI_CONVERT_DATES_H
#define ZOROVUDI_CONVERT_DATES_H

#include "pure/no_server_headers.h"

#include "convert/conversion.h"
#include "convert/piece.h"

// Reads a stored day number (digits with an optional sign) that shows as a
// date: years 1 to 9999.
MvPieceResult mvReadDayNumber(const char *stored, int32_t n, int32_t *dayNumber);

// Shown: the format's items, yyyy in four digits, mm and dd in two, a month
// name in three letters.
MvPieceResult mvDateShown(const MvConversion &conversion, const char *stored, int32_t n, MvOutput *out);

// Shown: as the format writes it, but that mm and dd may have one digit
// where a separator or the end follows, and month names are read in any
// case. Stored: the day number in its normal form.
MvPieceResult mvDateStored(const MvConversion &conversion, const char *shown, int32_t n, MvOutput *out);

#endif
