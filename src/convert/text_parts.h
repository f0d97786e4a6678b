// The conversions of text: upper and lower (the ASCII letters only, so that
// no locale or encoding changes them), and substr and group, which show a
// part of the value and cannot be taken back.
#ifndef ZOROVUDI_CONVERT_TEXT_PARTS_H
#define ZOROVUDI_CONVERT_TEXT_PARTS_H

#include "pure/no_server_headers.h"

#include "convert/conversion.h"
#include "convert/piece.h"

// The length in bytes of a character by its first byte, for the database
// encoding: substr counts characters. Every server encoding tells a
// character's length by its first byte.
struct MvCharLengths {
    uint8_t of[256];
};

// a to z made A to Z (upper), or the other way (lower); every other byte stays.
void mvCaseShown(const MvConversion &conversion, const char *text, int32_t n, MvOutput *out);

// The characters [START, START + LENGTH) of the value, counted from 1; chars
// null where every byte is a character. A character that the value's end cuts
// counts as one.
void mvSubstrShown(const MvConversion &conversion, const char *text, int32_t n, const MvCharLengths *chars,
                   MvOutput *out);

// The groups [N, N + COUNT) of the value cut at each separator, joined by it;
// those that are there.
void mvGroupShown(const MvConversion &conversion, const char *text, int32_t n, MvOutput *out);

#endif
