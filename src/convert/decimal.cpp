/*
 * Moves the decimal point of a number by handling its characters, never turning them into a
 * machine integer, so length is no limit. Showing strips the sign and leading zeros, lets
 * keptDigits drop and round the surplus decimals, then places separators and point by counting
 * from the right. Storing first checks the whole text, and only then writes the digits without
 * separators and point, padded with zeros to the implied decimals. No failure comes after the
 * first byte of output.
 */
#include "convert/decimal.h"

namespace {

const char *const kStoredForm = "decimal(N) shows a stored integer: digits with an optional sign.";
const char *const kShownForm = "decimal(N) takes a number: digits with an optional sign and decimal point, its "
                               "thousands separators, if any, between groups of three.";
const char *const kTooPrecise = "The number has more decimals than the stored integer holds.";

// The digits of the stored integer less its last S, rounded half away from
// zero: d[0, keep) plus one at the last digit when roundUp, which may carry
// into a new leading 1.
struct Kept {
    const char *d;
    int64_t keep;
    bool roundUp;
    int64_t lastBelowNine; // with roundUp: the digit the carry stops at, or -1
    int64_t length;

    // Works out the k-th digit, 0 <= k < length, without a copy of the number. Digits before the
    // carry's stop are unchanged, the one there goes up by one, and the nines after it become
    // zeros.
    char at(int64_t k) const
    {
        if (!roundUp)
            return d[k];
        if (lastBelowNine < 0)
            return k == 0 ? '1' : '0';
        if (k < lastBelowNine)
            return d[k];
        return k == lastBelowNine ? static_cast<char>(d[k] + 1) : '0';
    }
};

Kept keptDigits(const char *d, int64_t length, int32_t scale)
{
    Kept kept{d, length > scale ? length - scale : 0, false, -1, 0};
    // The first dropped digit alone decides. The scale test keeps the index inside the digits when
    // nothing is dropped. With scale 2, 50 keeps no digit but rounds up to 1, while 9 is shorter
    // than the scale and gives nothing.
    kept.roundUp = scale > 0 && length >= scale && d[length - scale] >= '5';
    kept.length = kept.keep;
    if (kept.roundUp) {
        // Looks from the right for a digit that can take the carry. With scale 1, 1996 stops at
        // the 1 and gives 200; 9995 finds only nines and gives 1000, one digit longer.
        for (int64_t k = kept.keep - 1; k >= 0 && kept.lastBelowNine < 0; --k)
            if (d[k] != '9')
                kept.lastBelowNine = k;
        if (kept.lastBelowNine < 0)
            kept.length = kept.keep + 1;
    }
    return kept;
}

} // namespace

MvPieceResult mvDecimalShown(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    int32_t i = n > 0 && (p[0] == '-' || p[0] == '+') ? 1 : 0;
    const bool negative = i == 1 && p[0] == '-';
    if (i == n)
        return mvPieceFails(MvConvertStatus::syntax, kStoredForm);
    for (int32_t j = i; j < n; ++j)
        if (!mvIsDigit(p[j]))
            return mvPieceFails(MvConvertStatus::syntax, kStoredForm);
    // Leading zeros must go before the digits are counted, or they would be shown and grouped as
    // digits of the number.
    while (i < n && p[i] == '0')
        ++i;
    const Kept kept = keptDigits(p + i, n - i, c.scale);
    // Digits were stripped of leading zeros, so what is kept is zero only
    // when nothing is.
    const bool signed_ = negative && kept.length > 0;
    if (signed_ && !c.signAfter)
        out->put('-');
    // Zero or negative when the number has no integer digits: 5 with two decimals gives -1.
    const int64_t whole = kept.length - c.decimals;
    if (whole <= 0) {
        out->put('0');
    } else {
        for (int64_t k = 0; k < whole; ++k) {
            // Counts the digits still to come, so that the first group takes the remainder:
            // 1234567 is cut before its second and fifth digits.
            if (c.thousands != 0 && k > 0 && (whole - k) % 3 == 0)
                out->put(c.thousands);
            out->put(kept.at(k));
        }
    }
    if (c.decimals > 0) {
        out->put('.');
        // Positions below 0 are the zeros between the point and the first digit: 5 with two
        // decimals starts at -1 and shows 0.05.
        for (int64_t k = whole; k < kept.length; ++k)
            out->put(k < 0 ? '0' : kept.at(k));
    }
    if (signed_ && c.signAfter)
        out->put('-');
    return mvPieceOk();
}

MvPieceResult mvDecimalStored(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    int32_t i = 0;
    int32_t end = n;
    bool negative = false;
    // Only one sign is taken. After a leading one, a trailing minus stays in the text and fails as
    // a stray character.
    if (n > 0 && (p[0] == '-' || p[0] == '+')) {
        negative = p[0] == '-';
        i = 1;
    } else if (c.signAfter && n > 0 && p[n - 1] == '-') {
        negative = true;
        end = n - 1;
    }
    // The integer digits, in groups where they are separated.
    const int32_t wholeStart = i;
    int32_t group = 0;
    bool separated = false;
    int32_t wholeDigits = 0;
    for (; i < end; ++i) {
        if (mvIsDigit(p[i])) {
            ++group;
            ++wholeDigits;
        } else if (c.thousands != 0 && p[i] == c.thousands) {
            // The first group has one to three digits, each later one exactly three, so 1234,567
            // fails here; 12,34 fails after the loop, where the last group is checked.
            if (group == 0 || group > 3 || (separated && group != 3))
                return mvPieceFails(MvConvertStatus::syntax, kShownForm);
            separated = true;
            group = 0;
        } else {
            break;
        }
    }
    const int32_t wholeEnd = i;
    if (separated && group != 3)
        return mvPieceFails(MvConvertStatus::syntax, kShownForm);
    int32_t fractionStart = i;
    int32_t fractionDigits = 0;
    if (i < end && p[i] == '.') {
        fractionStart = ++i;
        while (i < end && mvIsDigit(p[i]))
            ++i;
        fractionDigits = i - fractionStart;
    }
    // Digits may be missing on one side of the point but not on both: 5. and .5 are taken, a lone
    // point is not.
    if (i != end || wholeDigits + fractionDigits == 0)
        return mvPieceFails(MvConvertStatus::syntax, kShownForm);
    const int32_t implied = c.decimals + c.scale;
    // Surplus decimals pass only as zeros: with two implied, 1.500 is stored as 150 and 1.505 is
    // refused.
    for (int32_t k = implied; k < fractionDigits; ++k)
        if (p[fractionStart + k] != '0')
            return mvPieceFails(MvConvertStatus::range, kTooPrecise);

    // The digits of the whole part, then `implied` decimals, less leading zeros.
    bool started = false;
    // The minus waits for the first digit that is not zero, so -0.05 with two implied decimals
    // becomes -5 and -0.00 becomes 0.
    auto digit = [&](char d) {
        if (!started && d == '0')
            return;
        if (!started && negative)
            out->put('-');
        started = true;
        out->put(d);
    };
    for (int32_t k = wholeStart; k < wholeEnd; ++k)
        if (mvIsDigit(p[k]))
            digit(p[k]);
    for (int32_t k = 0; k < implied; ++k)
        digit(k < fractionDigits ? p[fractionStart + k] : '0');
    if (!started)
        out->put('0');
    return mvPieceOk();
}
