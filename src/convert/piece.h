// What each conversion of one value (a part between marks) shares: how it
// ends, and the output it writes.
#ifndef ZOROVUDI_CONVERT_PIECE_H
#define ZOROVUDI_CONVERT_PIECE_H

#include "pure/no_server_headers.h"

#include <cstdint>
#include <cstring>

// How a conversion of a value ends. Each failure has a SQLSTATE of its own
// in the frame: syntax 22P02, range 22003, dateRange 22008, notWritable 0A000.
enum class MvConvertStatus : uint8_t {
    ok,
    syntax,     // the value is not of the form the conversion takes
    range,      // a number the stored form cannot hold exactly
    dateRange,  // no such date or time of day
    notWritable // the conversion cannot be taken back
};

struct MvPieceResult {
    MvConvertStatus status;
    const char *detail; // a sentence for an error's detail, when not ok
};

inline MvPieceResult mvPieceOk()
{
    return MvPieceResult{MvConvertStatus::ok, nullptr};
}

inline MvPieceResult mvPieceFails(MvConvertStatus status, const char *detail)
{
    return MvPieceResult{status, detail};
}

// Output written up to a capacity and counted past it, so that one pass
// both sizes a result and, when it fits, writes it.
struct MvOutput {
    char *data;
    int64_t capacity;
    int64_t length;

    void put(char c)
    {
        if (length < capacity)
            data[length] = c;
        ++length;
    }
    void put(const char *bytes, int64_t n)
    {
        if (length < capacity)
            std::memcpy(data + length, bytes, static_cast<size_t>(n < capacity - length ? n : capacity - length));
        length += n;
    }
    // value, from 0, in `width` digits at least.
    void digits(int64_t value, int width)
    {
        char text[20];
        int n = 0;
        do {
            text[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 || n < width);
        while (n > 0)
            put(text[--n]);
    }
};

inline bool mvIsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads an integer written as digits with an optional sign, as every stored
// number is: leading zeros allowed, nothing else. False when it is not one
// or has more than `maxDigits` significant digits (then *tooLong is set).
inline bool mvReadStoredInteger(const char *p, int32_t n, int maxDigits, int64_t *value, bool *tooLong)
{
    *tooLong = false;
    int32_t i = n > 0 && (p[0] == '-' || p[0] == '+') ? 1 : 0;
    if (i == n)
        return false;
    for (int32_t j = i; j < n; ++j)
        if (!mvIsDigit(p[j]))
            return false;
    while (i < n && p[i] == '0')
        ++i;
    if (n - i > maxDigits) {
        *tooLong = true;
        return false;
    }
    int64_t v = 0;
    for (; i < n; ++i)
        v = v * 10 + (p[i] - '0');
    *value = p[0] == '-' ? -v : v;
    return true;
}

#endif
