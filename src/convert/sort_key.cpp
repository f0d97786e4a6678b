#include "convert/sort_key.h"

#include "records/marks.h"

// A number's item: a tag that sorts where a digit would (0x30 a negative
// number, 0x31 any other), then its magnitude: the count of its integer
// digits without leading zeros (one byte below 255, else 0xFF and four bytes
// big-endian), those digits, its decimals without trailing zeros and a zero
// byte. Magnitudes in that form compare as numbers and none is a prefix of
// another, so a negative number's, every byte inverted, compares the other
// way round. No other byte is a digit, so no byte item ever meets a tag.
namespace {

constexpr char kNegative = 0x30;
constexpr char kPositive = 0x31;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isMark(char c)
{
    const unsigned char b = static_cast<unsigned char>(c);
    return b == kFieldMark || b == kValueMark || b == kSubvalueMark;
}

struct Key {
    char *out;
    int64_t length;
    bool invert;

    void put(char c) { out[length++] = invert ? static_cast<char>(~c) : c; }
};

// The number at part[i], its sign already read; gives where it ends.
int32_t writeNumber(const char *p, int32_t n, int32_t i, bool negative, Key *key)
{
    const int32_t first = i;
    while (i < n && isDigit(p[i]))
        ++i;
    int32_t significant = first;
    while (significant < i && p[significant] == '0')
        ++significant;
    const int32_t wholeEnd = i;
    int32_t decimalsEnd = i;
    if (i + 1 < n && p[i] == '.' && isDigit(p[i + 1])) {
        ++i;
        while (i < n && isDigit(p[i]))
            ++i;
        decimalsEnd = i;
        while (decimalsEnd > wholeEnd + 1 && p[decimalsEnd - 1] == '0')
            --decimalsEnd;
        if (decimalsEnd == wholeEnd + 1)
            decimalsEnd = wholeEnd; // only zeros after the point
    }
    const uint32_t digits = static_cast<uint32_t>(wholeEnd - significant);
    const bool zero = digits == 0 && decimalsEnd == wholeEnd;
    key->put(negative && !zero ? kNegative : kPositive);
    key->invert = negative && !zero;
    if (digits < 0xFF) {
        key->put(static_cast<char>(digits));
    } else {
        key->put(static_cast<char>(0xFF));
        for (int shift = 24; shift >= 0; shift -= 8)
            key->put(static_cast<char>((digits >> shift) & 0xFF));
    }
    for (int32_t k = significant; k < wholeEnd; ++k)
        key->put(p[k]);
    for (int32_t k = wholeEnd + 1; k < decimalsEnd; ++k)
        key->put(p[k]);
    key->put('\0');
    key->invert = false;
    return i;
}

} // namespace

int64_t mvSortKeyCapacity(int32_t n)
{
    return 4 * static_cast<int64_t>(n);
}

int64_t mvWriteSortKey(const char *p, int32_t n, char *out)
{
    Key key{out, 0, false};
    int32_t i = 0;
    bool valueStart = true;
    while (i < n) {
        const char c = p[i];
        if (isDigit(c)) {
            i = writeNumber(p, n, i, false, &key);
            valueStart = false;
        } else if (c == '-' && valueStart && i + 1 < n && isDigit(p[i + 1])) {
            i = writeNumber(p, n, i + 1, true, &key);
            valueStart = false;
        } else {
            key.put(c);
            valueStart = isMark(c);
            ++i;
        }
    }
    return key.length;
}
