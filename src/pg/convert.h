// Conversions as the frame uses them: read from their text with a clear
// error, and applied to parts with errors that quote the value and the
// conversion. What typed rows, the dictionary and the views share.
#ifndef ZOROVUDI_PG_CONVERT_H
#define ZOROVUDI_PG_CONVERT_H

#include "convert/conversion.h"
#include "convert/piece.h"
#include "convert/text_parts.h"
#include "records/positions.h"

#include "frame.h"

// Reads a conversion; an error (22P02) quotes the text and says what a
// conversion is.
MvConversion readConversion(const char *text, int32 length);

// A position as kavrin_to_record takes one: F, F.V or F.V.S, then a
// conversion, if any, after white space ('9 decimal(2)'). An error (22P02)
// quotes the text.
struct ConvertedPosition {
    MvPosition position; // canonical
    bool converted;
    MvConversion conversion; // when converted
};
ConvertedPosition readConvertedPosition(const char *text, int32 length);

// The conversion's canonical text, palloc'd.
const char *conversionText(const MvConversion &conversion);

// The database encoding's character lengths for substr, or null in a
// single-byte encoding (where SQL_ASCII is too). Made once a backend.
const MvCharLengths *databaseCharLengths();

// The shown form of a stored part, palloc'd. A value the conversion does not
// take is an error that quotes it and the conversion, with its SQLSTATE
// (22P02 not of its form, 22003 a number out of range, 22008 no such date or
// time); subject, when not null, is added to the message ("column \"price\"").
Bytes convertShown(const MvConversion &conversion, Bytes stored, const char *subject);

// The stored form of a shown part, the same way; a conversion that cannot be
// written back (substr, group) is refused with 0A000.
Bytes convertStored(const MvConversion &conversion, Bytes shown, const char *subject);

// Raises the error of a value whose shown form the conversion could not
// make, as convertShown does.
void raiseShownFailure(const MvConversion &conversion, const MvPieceResult &failure, Bytes value, const char *subject);

// The same into a buffer of the caller's, in memory of its context, grown
// as needed; gives the bytes written there. For conversions row after row.
struct ConvertBuffer {
    MemoryContext context;
    char *data;
    int64 capacity;
};
Bytes convertShownInto(const MvConversion &conversion, Bytes stored, ConvertBuffer *buffer, const char *subject);

#endif
