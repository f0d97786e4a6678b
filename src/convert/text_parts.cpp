/*
 * Shows text in another case or cuts a piece out of it. None of these can fail: a start past the
 * end gives an empty result.
 */
#include "convert/text_parts.h"

void mvCaseShown(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    const bool upper = c.kind == MvConversionKind::upper;
    const char from = upper ? 'a' : 'A';
    const char to = upper ? 'A' : 'a';
    for (int32_t i = 0; i < n; ++i) {
        const char b = p[i];
        out->put(b >= from && b <= from + 25 ? static_cast<char>(b - from + to) : b);
    }
}

void mvSubstrShown(const MvConversion &c, const char *p, int32_t n, const MvCharLengths *chars, MvOutput *out)
{
    auto next = [&](int32_t i) {
        const int32_t length = chars == nullptr ? 1 : chars->of[static_cast<unsigned char>(p[i])];
        // Moves on by at least one byte, so the loops end, and never past n.
        return length < 1 ? i + 1 : length > n - i ? n : i + length;
    };
    int32_t i = 0;
    for (int64_t skipped = 1; skipped < c.start && i < n; ++skipped)
        i = chars == nullptr ? i + 1 : next(i);
    const int32_t begin = i;
    for (int64_t taken = 0; taken < c.count && i < n; ++taken)
        i = chars == nullptr ? i + 1 : next(i);
    out->put(p + begin, i - begin);
}

void mvGroupShown(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    int32_t i = 0;
    for (int64_t group = 1; group < c.start; ++group) {
        while (i < n && p[i] != c.separator)
            ++i;
        // The value has fewer groups than asked for, so nothing is written.
        if (i == n)
            return;
        ++i;
    }
    const int32_t begin = i;
    for (int64_t taken = 0; taken < c.count; ++taken) {
        while (i < n && p[i] != c.separator)
            ++i;
        // Stops before the separator that follows the last group wanted, leaving it out: groups 2
        // and 3 of a*b*c*d give b*c.
        if (i == n || taken + 1 == c.count)
            break;
        ++i;
    }
    out->put(p + begin, i - begin);
}
