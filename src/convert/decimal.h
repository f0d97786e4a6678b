// decimal(N): a stored integer of any length with N (+ S) implied decimals,
// worked on as digits, so that no size of number overflows.
//
// The rule for rounding and negative numbers: a number is shown as its
// magnitude with the sign in front (or behind, with sign(after)), so -x
// shows as the sign and what x shows. Where the stored form has more
// decimals than the shown one (scale(S)), the magnitude is rounded half away
// from zero at the last shown digit; a number that rounds to zero shows
// without a sign. Taking a shown value back never rounds: a value with more
// decimals than the stored integer holds is refused.
#ifndef ZOROVUDI_CONVERT_DECIMAL_H
#define ZOROVUDI_CONVERT_DECIMAL_H

#include "pure/no_server_headers.h"

#include "convert/conversion.h"
#include "convert/piece.h"

// Stored: digits with an optional sign. Shown: the sign, the integer digits
// (grouped by three with thousands(C)), a point and N decimals.
MvPieceResult mvDecimalShown(const MvConversion &conversion, const char *stored, int32_t n, MvOutput *out);

// Shown: digits with an optional leading sign (or a trailing minus with
// sign(after)), the separators of thousands(C) between groups of three if
// any, and an optional point and decimals. Stored: the integer in its
// normal form (no leading zeros, no plus, no minus for zero).
MvPieceResult mvDecimalStored(const MvConversion &conversion, const char *shown, int32_t n, MvOutput *out);

#endif
