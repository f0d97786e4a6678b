// A conversion between a part as a record stores it and as people see it,
// in the extension's own words, and its parsed form. The parsed form is
// plain data (no destructor), so that the frame may keep it in server memory
// and hold it across calls that raise errors.
//
//   decimal(N) [scale(S)] [thousands(C)] [sign(after)]
//                         an integer with N + S implied decimals, shown with N
//   date  date(FORMAT)    a day number (day 0 = 1967-12-31); FORMAT of yyyy,
//                         mm, dd, mon, Mon, MON and separators, yyyy-mm-dd by default
//   time  time(hh:mm)     seconds since midnight, as hh:mm:ss or hh:mm
//   upper  lower          ASCII letters in upper or lower case
//   substr(START,LENGTH)  LENGTH characters from the START-th
//   group(C,N)  group(C,N,COUNT)
//                         the N-th group cut by the character C (COUNT groups)
#ifndef ZOROVUDI_CONVERT_CONVERSION_H
#define ZOROVUDI_CONVERT_CONVERSION_H

#include "pure/no_server_headers.h"

#include <cstdint>

enum class MvConversionKind : uint8_t { decimal, date, time, upper, lower, substr, group };

// decimal(N) and scale(S) take 0 to this many decimals each.
constexpr int32_t kMaxDecimals = 18;
// The longest date format, in bytes, and so the most items it holds.
constexpr int32_t kMaxDateFormat = 24;
// The longest canonical conversion text, and the buffer that holds it.
constexpr int32_t kMaxConversionText = 64;
constexpr int kConversionTextBufferSize = kMaxConversionText + 1;

// One item of a date format: a field, or a separator that stands for itself.
enum class MvDateItemKind : uint8_t { year, month, monthName, day, literal };
// How a month name is written: jan, Jan or JAN.
enum class MvNameCase : uint8_t { lower, capital, upper };

struct MvDateItem {
    MvDateItemKind kind;
    MvNameCase nameCase; // monthName
    char literal;        // literal
};

struct MvConversion {
    MvConversionKind kind;
    // decimal
    int32_t decimals; // N
    int32_t scale;    // S
    char thousands;   // the separator between groups of three digits, or 0 for none
    bool signAfter;   // a minus sign after the number instead of before it
    // date
    int32_t itemCount;
    MvDateItem items[kMaxDateFormat];
    // time
    bool seconds; // hh:mm:ss rather than hh:mm
    // substr: the first character (from 1) and how many; group: the first
    // group (from 1) and how many
    int32_t start;
    int32_t count;
    char separator; // group
};

// Reads a conversion written as above (lower case, no spaces inside the
// parentheses but those a format or a separator holds; options and
// surrounding white space allowed). Null when it is one, else why not: a
// sentence for an error's detail.
const char *mvParseConversion(const char *text, int32_t length, MvConversion *out);

// The conversion as the parser reads it back to the same: defaults left
// out, options in the order above. At most kMaxConversionText bytes; gives
// the length and writes a terminating zero.
int32_t mvFormatConversion(const MvConversion &conversion, char out[kConversionTextBufferSize]);

// Whether a shown value can be taken back to the stored one: all but substr
// and group, which keep only some of the value.
bool mvConversionWritable(const MvConversion &conversion);

#endif
