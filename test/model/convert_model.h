// The conversions' reference model: each conversion worked the plain way,
// on strings, with patterns for the conversion's text and a year-by-year
// calendar. Kept apart from src/convert so the tests and the fuzzer compare
// two independent readings of the rules.
#ifndef ZOROVUDI_CONVERT_MODEL_H
#define ZOROVUDI_CONVERT_MODEL_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
// GCC 12 warns of its own <regex> as used uninitialized when optimised under
// the sanitizers; the units build with -Werror.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <vector>

#include "records/marks.h"

// Reads a conversion's text into its settings and applies them to whole parts. modelParse fills a
// ModelConversion, whose kind then picks the routine that works each value. modelConvert splits a
// part at its marks, runs that routine on every non-empty value, puts the marks back between the
// results and stops at the first value that fails. Each of decimal, date and time has a pair of
// routines, shown for stored to display and stored for the way back; the text kinds share one. The
// sort-key half at the end stands apart: modelItems cuts a text into numbers and bytes, and
// modelCompareRight orders two such lists.
struct ModelConversion {
    std::string kind; // decimal, date, time, upper, lower, substr, group
    int decimals = 0;
    // Further implied digits beyond decimals, rounded away when shown: with decimals 2 and scale
    // 1, a stored 12345 shows as 12.35.
    int scale = 0;
    // 0 means no grouping of the whole digits.
    char thousands = 0;
    bool signAfter = false;
    std::string format; // date
    bool seconds = true;
    // Counted from 1, in characters for substr and in groups for group; count says how many are
    // taken from there.
    long long start = 0;
    long long count = 0;
    char separator = 0;
    // The conversion's text rebuilt from the parsed settings with defaults left out, so different
    // spellings of one conversion end up equal.
    std::string canonical;
};

// range is a number with non-zero digits beyond the places the conversion keeps; dateRange covers
// days, calendar fields and times of day out of bounds; notWritable marks the kinds that have no
// way back to a stored value.
enum class ModelStatus { ok, syntax, range, dateRange, notWritable };

// text is empty unless status is ok.
struct ModelResult {
    ModelStatus status;
    std::string text;
};

// Reads an unsigned number within [low, high]; on failure *out keeps its value. Callers pass text
// that their pattern has already held to digits.
inline bool modelNumber(const std::string &digits, long long low, long long high, long long *out)
{
    const size_t first = digits.find_first_not_of('0');
    // Leading zeros are not counted, so 0000000000007 is 7. At most 12 significant digits reach
    // strtoll, which therefore cannot overflow.
    if (digits.empty() || (first != std::string::npos && digits.size() - first > 12))
        return false;
    const long long v = first == std::string::npos ? 0 : std::strtoll(digits.c_str() + first, nullptr, 10);
    if (v < low || v > high)
        return false;
    *out = v;
    return true;
}

// The date format's fields, each once, and its separators.
inline bool modelDateFormat(const std::string &f)
{
    if (f.size() > 24)
        return false;
    // A month name counts as a month just as mm does, so a format holding both mm and mon ends
    // with m at 2 and is refused.
    int y = 0, m = 0, d = 0;
    for (size_t i = 0; i < f.size();) {
        const std::string rest = f.substr(i);
        if (rest.rfind("yyyy", 0) == 0) {
            ++y;
            i += 4;
        } else if (rest.rfind("mm", 0) == 0 || rest.rfind("dd", 0) == 0) {
            (rest[0] == 'm' ? m : d)++;
            i += 2;
        } else if (rest.rfind("mon", 0) == 0 || rest.rfind("Mon", 0) == 0 || rest.rfind("MON", 0) == 0) {
            ++m;
            i += 3;
        } else if (std::string(" -/.,").find(f[i]) != std::string::npos) {
            ++i;
        } else {
            return false;
        }
    }
    return y == 1 && m == 1 && d == 1;
}

// Matches the trimmed text against one pattern per kind, then checks the numbers, which the
// patterns leave unbounded. *out is assigned at the very end, so a refused text leaves it
// untouched.
inline bool modelParse(const std::string &given, ModelConversion *out)
{
    // The middle group is lazy so that trailing blanks fall to the last class; [\s\S] is used
    // because a dot would not match a line break. The pattern matches every string, so its result
    // needs no check.
    static const std::regex kTrim("^[ \\t\\n\\r\\f\\v]*([\\s\\S]*?)[ \\t\\n\\r\\f\\v]*$");
    // Options may come in any order, each after at least one blank. The pattern lets an option
    // repeat; the seen counts below refuse that.
    static const std::regex kDecimal("decimal\\(([0-9]+)\\)((?:[ \\t\\n\\r\\f\\v]+(?:scale\\([0-9]+\\)|"
                                     "thousands\\([,'_ ]\\)|sign\\((?:before|after)\\)))*)");
    static const std::regex kOption("(scale|thousands|sign)\\(([^)]*|\\))\\)");
    static const std::regex kDate("date(?:\\(([^)]*)\\))?");
    static const std::regex kTime("time(?:\\((hh:mm|hh:mm:ss)\\))?");
    static const std::regex kSubstr("substr\\(([0-9]+),([0-9]+)\\)");
    // The separator is any one printable ASCII character, a comma or parenthesis included:
    // group(,,2) splits at commas and takes the second group.
    static const std::regex kGroup("group\\(([ -~]),([0-9]+)(?:,([0-9]+))?\\)");
    std::smatch m;
    std::regex_match(given, m, kTrim);
    // A copy, because the match results point into the string they were made from and m is reused
    // for the patterns below.
    const std::string text = m[1];
    ModelConversion c;
    if (std::regex_match(text, m, kDecimal)) {
        long long n = 0;
        if (!modelNumber(m[1], 0, 18, &n))
            return false;
        c.kind = "decimal";
        c.decimals = static_cast<int>(n);
        // Copied out of m so that the iterator walks a string that lives as long as the loop.
        const std::string options = m[2];
        int seen[3] = {0, 0, 0};
        for (std::sregex_iterator o(options.begin(), options.end(), kOption), end; o != end; ++o) {
            const std::string name = (*o)[1];
            const std::string arg = (*o)[2];
            if (name == "scale") {
                if (!modelNumber(arg, 0, 18, &n))
                    return false;
                c.scale = static_cast<int>(n);
                ++seen[0];
            } else if (name == "thousands") {
                c.thousands = arg[0];
                ++seen[1];
            } else {
                c.signAfter = arg == "after";
                ++seen[2];
            }
        }
        if (seen[0] > 1 || seen[1] > 1 || seen[2] > 1)
            return false;
        // Options are written in a fixed order and defaults dropped: "decimal(02) thousands(,)
        // scale(3) sign(before)" becomes "decimal(2) scale(3) thousands(,)".
        c.canonical = "decimal(" + std::to_string(c.decimals) + ")";
        if (c.scale > 0)
            c.canonical += " scale(" + std::to_string(c.scale) + ")";
        if (c.thousands != 0)
            c.canonical += std::string(" thousands(") + c.thousands + ")";
        if (c.signAfter)
            c.canonical += " sign(after)";
    } else if (std::regex_match(text, m, kDate)) {
        c.kind = "date";
        // A bare date takes the default format, while date() matches with an empty format, which
        // modelDateFormat refuses for lack of fields.
        c.format = m[1].matched ? std::string(m[1]) : "yyyy-mm-dd";
        if (!modelDateFormat(c.format))
            return false;
        c.canonical = c.format == "yyyy-mm-dd" ? "date" : "date(" + c.format + ")";
    } else if (std::regex_match(text, m, kTime)) {
        c.kind = "time";
        c.seconds = !m[1].matched || m[1] == "hh:mm:ss";
        c.canonical = c.seconds ? "time" : "time(hh:mm)";
    } else if (text == "upper" || text == "lower") {
        c.kind = text;
        c.canonical = text;
    } else if (std::regex_match(text, m, kSubstr)) {
        c.kind = "substr";
        // A start of 0 is refused because positions count from 1; a count of 0 is allowed and
        // selects nothing.
        if (!modelNumber(m[1], 1, INT32_MAX, &c.start) || !modelNumber(m[2], 0, INT32_MAX, &c.count))
            return false;
        c.canonical = "substr(" + std::to_string(c.start) + "," + std::to_string(c.count) + ")";
    } else if (std::regex_match(text, m, kGroup)) {
        c.kind = "group";
        c.separator = std::string(m[1])[0];
        // An omitted count means 1, and the canonical text drops it again: group(*,2,1) becomes
        // group(*,2).
        c.count = 1;
        if (!modelNumber(m[2], 1, INT32_MAX, &c.start) || (m[3].matched && !modelNumber(m[3], 1, INT32_MAX, &c.count)))
            return false;
        c.canonical = std::string("group(") + c.separator + "," + std::to_string(c.start) +
                      (c.count != 1 ? "," + std::to_string(c.count) : "") + ")";
    } else {
        return false;
    }
    *out = c;
    return true;
}

// ---- Numbers as digit strings ----------------------------------------------

inline bool modelAllDigits(const std::string &s)
{
    // The empty string is refused, which is how callers turn down a sign with no digits after it.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Zero becomes the empty string, so callers test for zero with empty().
inline std::string modelStripZeros(const std::string &digits)
{
    const size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "" : digits.substr(first);
}

// Adds one to a digit string.
inline std::string modelPlusOne(std::string digits)
{
    // The carry runs from the right: 199 becomes 200. When every digit was 9 the loop runs out and
    // the result is one digit longer, 999 becoming 1000.
    for (size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

// Places the point by cutting the digit string, with no arithmetic on the value, so a number of
// any length is handled exactly. Rounding works on the digits without their sign, so halves move
// away from zero.
inline ModelResult modelDecimalShown(const ModelConversion &c, std::string s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s = s.substr(1);
    }
    if (!modelAllDigits(s))
        return {ModelStatus::syntax, ""};
    // The exact value as whole.fraction with N + S decimals, then rounded.
    const size_t implied = static_cast<size_t>(c.decimals + c.scale);
    // Zeros in front leave at least one whole digit: with three implied places, 5 becomes 0005,
    // cut into 0 and 005.
    std::string padded = std::string(implied + 1 > s.size() ? implied + 1 - s.size() : 0, '0') + s;
    std::string whole = padded.substr(0, padded.size() - implied);
    std::string fraction = padded.substr(padded.size() - implied);
    std::string kept = whole + fraction.substr(0, static_cast<size_t>(c.decimals));
    // The first dropped digit decides. Without a scale nothing is dropped and fraction has no
    // digit at this index, so the scale test must come first.
    if (c.scale > 0 && fraction[static_cast<size_t>(c.decimals)] >= '5')
        kept = modelPlusOne(kept);
    const size_t n = static_cast<size_t>(c.decimals);
    // Cut again from the right, since the carry may have added a digit: 9995 with decimals 2 and
    // scale 1 keeps 999, rounds to 1000 and shows as 10.00.
    whole = modelStripZeros(kept.substr(0, kept.size() - n));
    fraction = kept.substr(kept.size() - n);
    // Tested after rounding, so that a small negative number that rounds to nothing is shown
    // without a sign: -4 with decimals 0 and scale 1 gives 0.
    const bool zero = modelStripZeros(kept).empty();
    if (whole.empty())
        whole = "0";
    // Works from the right so that earlier insertions do not shift the places still to come:
    // 1234567 becomes 1234,567 and then 1,234,567.
    if (c.thousands != 0)
        for (size_t at = whole.size(); at > 3; at -= 3)
            whole.insert(at - 3, 1, c.thousands);
    std::string shown = whole + (n > 0 ? "." + fraction : "");
    if (negative && !zero)
        shown = c.signAfter ? shown + "-" : "-" + shown;
    return {ModelStatus::ok, shown};
}

// Takes a typed number back to its implied-decimal digits. Unlike the shown direction it never
// rounds: digits that do not fit are an error.
inline ModelResult modelDecimalStored(const ModelConversion &c, std::string s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        // A leading sign is accepted even under sign(after), but then a trailing one is not
        // stripped, and -5- fails the digit test.
        s = s.substr(1);
    } else if (c.signAfter && !s.empty() && s.back() == '-') {
        negative = true;
        s.pop_back();
    }
    // Without a point the whole string is the whole part. Either side of the point may be empty,
    // so "5." and ".5" are both read, while "." alone is refused further down.
    const size_t point = s.find('.');
    std::string whole = s.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : s.substr(point + 1);
    if (!fraction.empty() && !modelAllDigits(fraction))
        return {ModelStatus::syntax, ""};
    // Grouping is optional, but once a separator appears every group is checked: 1,234 is read,
    // while 1234,567 and ,123 are syntax errors.
    if (c.thousands != 0 && whole.find(c.thousands) != std::string::npos) {
        std::vector<std::string> groups;
        size_t from = 0;
        for (size_t at; (at = whole.find(c.thousands, from)) != std::string::npos; from = at + 1)
            groups.push_back(whole.substr(from, at - from));
        groups.push_back(whole.substr(from));
        std::string joined;
        for (size_t g = 0; g < groups.size(); ++g) {
            const size_t size = groups[g].size();
            if (!modelAllDigits(groups[g]) || (g == 0 ? size > 3 : size != 3))
                return {ModelStatus::syntax, ""};
            joined += groups[g];
        }
        whole = joined;
    }
    if ((!whole.empty() && !modelAllDigits(whole)) || whole.size() + fraction.size() == 0)
        return {ModelStatus::syntax, ""};
    const size_t implied = static_cast<size_t>(c.decimals + c.scale);
    // Surplus decimals may be zeros only: with two implied places 1.230 is read as 123, and 1.234
    // is a range error.
    if (fraction.size() > implied && !modelStripZeros(fraction.substr(implied)).empty())
        return {ModelStatus::range, ""};
    std::string f = fraction.substr(0, std::min(fraction.size(), implied));
    // Filling up on the right gives the value its implied places: 1.5 with decimals 2 and scale 1
    // becomes 1500.
    f += std::string(implied - f.size(), '0');
    const std::string digits = modelStripZeros(whole + f);
    // Zero is written as a plain 0 whatever its sign.
    if (digits.empty())
        return {ModelStatus::ok, "0"};
    return {ModelStatus::ok, (negative ? "-" : "") + digits};
}

// ---- Dates and times -------------------------------------------------------

inline bool modelLeap(long long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; callers check a typed month first.
inline int modelMonthDays(long long y, int m)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && modelLeap(y) ? 29 : kDays[m - 1];
}

// Days since 0001-01-01 (that day 0), counted year by year and month by month.
inline long long modelOrdinal(long long y, int m, int d)
{
    // Entry y holds the days before 1 January of year y, with entry 1 at 0. Built once, at the
    // first call, to spare a count through the years on each use.
    static const std::vector<long long> kYearStarts = [] {
        std::vector<long long> starts(10002, 0);
        for (long long year = 1; year <= 10000; ++year)
            starts[static_cast<size_t>(year + 1)] = starts[static_cast<size_t>(year)] + (modelLeap(year) ? 366 : 365);
        return starts;
    }();
    long long days = kYearStarts[static_cast<size_t>(y)];
    for (int month = 1; month < m; ++month)
        days += modelMonthDays(y, month);
    return days + d - 1;
}

// The application's day number: 1967-12-31 is day 0, 1968-01-01 day 1, and earlier dates are
// negative.
inline long long modelDayNumber(long long y, int m, int d)
{
    static const long long kZero = modelOrdinal(1967, 12, 31);
    return modelOrdinal(y, m, d) - kZero;
}

// A stored integer: digits with an optional sign, at most 10 significant.
inline bool modelStoredInteger(const std::string &s, long long *value, bool *tooLong)
{
    *tooLong = false;
    std::string digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits = digits.substr(1);
    }
    if (!modelAllDigits(digits))
        return false;
    // Zeros go before the length is tested, so padding does not make a number too long. tooLong
    // lets callers tell a number beyond all limits from text that is no number.
    digits = modelStripZeros(digits);
    if (digits.size() > 10) {
        *tooLong = true;
        return false;
    }
    const long long v = digits.empty() ? 0 : std::strtoll(digits.c_str(), nullptr, 10);
    *value = negative ? -v : v;
    return true;
}

inline std::string modelTwo(long long v)
{
    return std::string(v < 10 ? "0" : "") + std::to_string(v);
}

// Finds the year, then the month, by comparing the day with the first day of each, and then fills
// in the format field by field.
inline ModelResult modelDateShown(const ModelConversion &c, const std::string &s)
{
    static const char *const kNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
    long long day = 0;
    bool tooLong = false;
    if (!modelStoredInteger(s, &day, &tooLong))
        return {tooLong ? ModelStatus::dateRange : ModelStatus::syntax, ""};
    if (day < modelDayNumber(1, 1, 1) || day > modelDayNumber(9999, 12, 31))
        return {ModelStatus::dateRange, ""};
    // A first guess from 1461 days to four years, put right by the two loops below. Day 366
    // guesses 1969, but that year starts at day 367, so the guess steps back to 1968 and the date
    // is 1968-12-31.
    long long y = std::min(9999LL, std::max(1LL, 1968 + day * 4 / 1461));
    while (y < 9999 && modelDayNumber(y + 1, 1, 1) <= day)
        ++y;
    while (y > 1 && modelDayNumber(y, 1, 1) > day)
        --y;
    int m = 1;
    // Stops at the last month whose first day is not after the day sought.
    while (m < 12 && modelDayNumber(y, m + 1, 1) <= day)
        ++m;
    const long long d = day - modelDayNumber(y, m, 1) + 1;
    std::string out;
    for (size_t i = 0; i < c.format.size();) {
        const std::string rest = c.format.substr(i);
        if (rest.rfind("yyyy", 0) == 0) {
            const std::string year = std::to_string(y);
            out += std::string(4 - year.size(), '0') + year;
            i += 4;
        } else if (rest.rfind("mm", 0) == 0) {
            out += modelTwo(m);
            i += 2;
        } else if (rest.rfind("dd", 0) == 0) {
            out += modelTwo(d);
            i += 2;
        } else if (rest.rfind("mon", 0) == 0 || rest.rfind("Mon", 0) == 0 || rest.rfind("MON", 0) == 0) {
            std::string name = kNames[m - 1];
            if (rest[0] == 'M')
                name[0] = static_cast<char>(name[0] - 'a' + 'A');
            if (rest[1] == 'O')
                for (char &ch : name)
                    ch = static_cast<char>(ch - 'a' + 'A');
            out += name;
            i += 3;
        } else {
            out += c.format[i++];
        }
    }
    return {ModelStatus::ok, out};
}

// Turns the format into a regular expression, captures the fields with it and checks them against
// the calendar.
inline ModelResult modelDateStored(const ModelConversion &c, const std::string &s)
{
    static const char *const kNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
    // The format as a pattern: yyyy four digits, mm and dd one or two (two
    // where a digit field follows), a month name in any case.
    std::string pattern;
    // One letter per capture group, in order: entry k belongs to group k + 1. A month name is
    // noted as n, a numeric month as m.
    std::vector<char> fields;
    const std::string &f = c.format;
    for (size_t i = 0; i < f.size();) {
        const std::string rest = f.substr(i);
        // Two fields of varying width side by side would be ambiguous: under mmddyyyy, 1112024
        // could be 1 November or 11 January. Such a field must have both digits, and that text is
        // refused.
        auto digitFollows = [&](size_t after) {
            const std::string next = f.substr(after);
            return next.rfind("yyyy", 0) == 0 || next.rfind("mm", 0) == 0 || next.rfind("dd", 0) == 0;
        };
        if (rest.rfind("yyyy", 0) == 0) {
            pattern += "([0-9]{4})";
            fields.push_back('y');
            i += 4;
        } else if (rest.rfind("mm", 0) == 0 || rest.rfind("dd", 0) == 0) {
            pattern += digitFollows(i + 2) ? "([0-9]{2})" : "([0-9]{1,2})";
            fields.push_back(rest[0]);
            i += 2;
        } else if (rest.rfind("mon", 0) == 0 || rest.rfind("Mon", 0) == 0 || rest.rfind("MON", 0) == 0) {
            pattern += "([A-Za-z]{3})";
            fields.push_back('n');
            i += 3;
        } else {
            // The brackets make a dot stand for itself instead of for any character.
            pattern += std::string("[") + f[i] + "]";
            ++i;
        }
    }
    // Kept across calls, so each distinct pattern is compiled once.
    static std::map<std::string, std::regex> compiled;
    auto found = compiled.find(pattern);
    if (found == compiled.end())
        found = compiled.emplace(pattern, std::regex(pattern)).first;
    std::smatch m;
    if (!std::regex_match(s, m, found->second))
        return {ModelStatus::syntax, ""};
    long long y = 0;
    int month = 0;
    long long d = 0;
    for (size_t k = 0; k < fields.size(); ++k) {
        const std::string v = m[k + 1];
        if (fields[k] == 'y')
            y = std::stoll(v);
        else if (fields[k] == 'm')
            month = std::stoi(v);
        else if (fields[k] == 'd')
            d = std::stoll(v);
        else {
            std::string lowered = v;
            for (char &ch : lowered)
                if (ch >= 'A' && ch <= 'Z')
                    ch = static_cast<char>(ch - 'A' + 'a');
            for (int n = 0; n < 12; ++n)
                if (lowered == kNames[n])
                    month = n + 1;
            // An unknown name is a syntax error, whereas a numeric month of 00 reaches the check
            // below and is a date out of range.
            if (month == 0)
                return {ModelStatus::syntax, ""};
        }
    }
    // Year and month are tested before modelMonthDays, which relies on a month of 1 to 12.
    // 2023-02-29 fails on its last condition.
    if (y < 1 || month < 1 || month > 12 || d < 1 || d > modelMonthDays(y, month))
        return {ModelStatus::dateRange, ""};
    return {ModelStatus::ok, std::to_string(modelDayNumber(y, month, static_cast<int>(d)))};
}

inline ModelResult modelTimeShown(const ModelConversion &c, const std::string &s)
{
    long long v = 0;
    bool tooLong = false;
    if (!modelStoredInteger(s, &v, &tooLong))
        return {tooLong ? ModelStatus::dateRange : ModelStatus::syntax, ""};
    if (v < 0 || v > 86399)
        return {ModelStatus::dateRange, ""};
    // Without seconds they are cut off, not rounded: 3719 shows as 01:01.
    std::string out = modelTwo(v / 3600) + ":" + modelTwo(v / 60 % 60);
    if (c.seconds)
        out += ":" + modelTwo(v % 60);
    return {ModelStatus::ok, out};
}

// The hour may have one digit, the other fields need two: 9:05 gives 32700. 24:00 has the right
// form but is out of range.
inline ModelResult modelTimeStored(const ModelConversion &c, const std::string &s)
{
    static const std::regex kMinutes("([0-9]{1,2}):([0-9]{2})");
    static const std::regex kSeconds("([0-9]{1,2}):([0-9]{2}):([0-9]{2})");
    std::smatch m;
    if (!std::regex_match(s, m, c.seconds ? kSeconds : kMinutes))
        return {ModelStatus::syntax, ""};
    const long long h = std::stoll(m[1]);
    const long long mi = std::stoll(m[2]);
    const long long se = c.seconds ? std::stoll(m[3]) : 0;
    if (h > 23 || mi > 59 || se > 59)
        return {ModelStatus::dateRange, ""};
    return {ModelStatus::ok, std::to_string(h * 3600 + mi * 60 + se)};
}

// ---- Text ------------------------------------------------------------------

// Character lengths as a table by first byte; empty: a byte each.
inline ModelResult modelTextShown(const ModelConversion &c, const std::string &s, const std::vector<int> &lengths)
{
    // Changes ASCII letters only; other bytes, those of multibyte characters included, pass
    // through as they are.
    if (c.kind == "upper" || c.kind == "lower") {
        std::string out = s;
        for (char &ch : out) {
            if (c.kind == "upper" && ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 'a' + 'A');
            else if (c.kind == "lower" && ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        }
        return {ModelStatus::ok, out};
    }
    if (c.kind == "substr") {
        std::vector<std::string> chars;
        for (size_t i = 0; i < s.size();) {
            size_t n = lengths.empty() ? 1 : static_cast<size_t>(lengths[static_cast<unsigned char>(s[i])]);
            // At least one byte, so the loop moves on even where the table holds 0, and no more
            // than is left, so a character cut off at the end is taken as it stands.
            n = std::max<size_t>(1, std::min(n, s.size() - i));
            chars.push_back(s.substr(i, n));
            i += n;
        }
        std::string out;
        // A start past the end gives an empty text and a count past the end takes what there is:
        // substr(5,9) of abcdef is ef.
        for (long long k = c.start - 1; k < static_cast<long long>(chars.size()) && k < c.start - 1 + c.count; ++k)
            out += chars[static_cast<size_t>(k)];
        return {ModelStatus::ok, out};
    }
    // A text without the separator is a single group. Separators are kept between the groups taken
    // but not around them: group(*,2,2) of a*b*c*d gives b*c.
    std::vector<std::string> groups;
    size_t from = 0;
    for (size_t at; (at = s.find(c.separator, from)) != std::string::npos; from = at + 1)
        groups.push_back(s.substr(from, at - from));
    groups.push_back(s.substr(from));
    std::string out;
    for (long long k = c.start - 1; k < static_cast<long long>(groups.size()) && k < c.start - 1 + c.count; ++k)
        out += (k > c.start - 1 ? std::string(1, c.separator) : "") + groups[static_cast<size_t>(k)];
    return {ModelStatus::ok, out};
}

// ---- Parts -----------------------------------------------------------------

inline std::vector<std::string> modelValues(const std::string &part, std::string *marks)
{
    // Starts with one value, so there is always one more value than marks, and an empty part is
    // one empty value. Marks are appended to what *marks holds, so callers pass an empty string.
    std::vector<std::string> values(1);
    for (char ch : part) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b == kFieldMark || b == kValueMark || b == kSubvalueMark) {
            marks->push_back(ch);
            values.emplace_back();
        } else {
            values.back().push_back(ch);
        }
    }
    return values;
}

inline ModelResult modelConvert(const ModelConversion &c, const std::string &part, bool shown,
                                const std::vector<int> &lengths)
{
    // Decided before the part is looked at, so an empty part is refused as well.
    if (!shown && (c.kind == "substr" || c.kind == "group"))
        return {ModelStatus::notWritable, ""};
    std::string marks;
    const std::vector<std::string> values = modelValues(part, &marks);
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += marks[i - 1];
        // An empty value stays empty in both directions; the number, date and time routines would
        // call it a syntax error.
        if (values[i].empty())
            continue;
        ModelResult r;
        if (c.kind == "decimal")
            r = shown ? modelDecimalShown(c, values[i]) : modelDecimalStored(c, values[i]);
        else if (c.kind == "date")
            r = shown ? modelDateShown(c, values[i]) : modelDateStored(c, values[i]);
        else if (c.kind == "time")
            r = shown ? modelTimeShown(c, values[i]) : modelTimeStored(c, values[i]);
        else
            r = modelTextShown(c, values[i], lengths);
        // One bad value fails the whole part, and the values converted before it are dropped.
        if (r.status != ModelStatus::ok)
            return r;
        out += r.text;
    }
    return {ModelStatus::ok, out};
}

// Whether a stored part is in the conversion's normal form, for which
// stored(shown(x)) = x holds.
inline bool modelNormal(const ModelConversion &c, const std::string &part)
{
    std::string marks;
    for (const std::string &v : modelValues(part, &marks)) {
        if (v.empty())
            continue;
        if (c.kind == "decimal" || c.kind == "date" || c.kind == "time") {
            // Only a minus is taken off, so +5 is not normal; neither are 007 and -0, since the
            // stored form writes 7 and 0.
            const std::string digits = v[0] == '-' ? v.substr(1) : v;
            if (!modelAllDigits(digits) || (digits[0] == '0' && digits != "0") || v == "-0")
                return false;
            // A format without seconds loses them: 3661 shows as 01:01 and comes back as 3660.
            if (c.kind == "time" && !c.seconds && std::strtoll(v.c_str(), nullptr, 10) % 60 != 0)
                return false;
            // The digits under the scale are rounded away when shown, so they must be zeros: with
            // scale 2, 1200 is normal and 1250 is not. The length test also keeps the substr
            // offsets from going below 0.
            if (c.kind == "decimal" && digits != "0" &&
                (digits.size() <= static_cast<size_t>(c.scale) ||
                 !modelStripZeros(digits.substr(digits.size() - static_cast<size_t>(c.scale))).empty()))
                return false;
        } else if (c.kind == "upper" || c.kind == "lower") {
            if (modelTextShown(c, v, {}).text != v)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// ---- Sort keys -------------------------------------------------------------

struct ModelItem {
    // When false, byte alone counts; when true, the sign and the two digit strings do.
    bool number;
    char byte;
    bool negative;
    std::string whole;    // no leading zeros
    std::string fraction; // no trailing zeros
};

inline std::vector<ModelItem> modelItems(const std::string &s)
{
    // A point belongs to the number only when a digit follows: "1." is the number 1 and a point,
    // and 1.2.3 is the number 1.2, a point and the number 3.
    static const std::regex kNumber("^(-?)([0-9]+)(?:\\.([0-9]+))?");
    std::vector<ModelItem> items;
    // A minus is a sign only at the start of a value, that is at the start of the text or after a
    // mark. In a-5 it is a byte of its own, followed by the number 5.
    bool valueStart = true;
    for (size_t i = 0; i < s.size();) {
        std::smatch m;
        const std::string rest = s.substr(i);
        if (std::regex_search(rest, m, kNumber) && (m[1].length() == 0 || valueStart)) {
            ModelItem item{true, 0, m[1].length() > 0, modelStripZeros(m[2]), m[3]};
            while (!item.fraction.empty() && item.fraction.back() == '0')
                item.fraction.pop_back();
            // Makes -0 equal to 0; otherwise the sign test in modelCompareRight would put it
            // first.
            if (item.whole.empty() && item.fraction.empty())
                item.negative = false;
            items.push_back(item);
            i += static_cast<size_t>(m[0].length());
            valueStart = false;
        } else {
            const unsigned char b = static_cast<unsigned char>(s[i]);
            items.push_back(ModelItem{false, s[i], false, "", ""});
            valueStart = b == kFieldMark || b == kValueMark || b == kSubvalueMark;
            ++i;
        }
    }
    return items;
}

// Compares without converting, so numbers of any length work. With no leading zeros the longer
// whole part is greater; with no trailing zeros fractions compare correctly as text, 25 before 5
// as .25 is below .5.
inline int modelCompareMagnitude(const ModelItem &a, const ModelItem &b)
{
    if (a.whole.size() != b.whole.size())
        return a.whole.size() < b.whole.size() ? -1 : 1;
    if (a.whole != b.whole)
        return a.whole < b.whole ? -1 : 1;
    if (a.fraction != b.fraction)
        return a.fraction < b.fraction ? -1 : 1;
    return 0;
}

// The order of right-justified parts: -1, 0 or 1.
inline int modelCompareRight(const std::string &x, const std::string &y)
{
    const std::vector<ModelItem> a = modelItems(x);
    const std::vector<ModelItem> b = modelItems(y);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int r = 0;
        if (a[i].number && b[i].number) {
            // A negative number comes before any other; between two negatives the magnitudes are
            // compared in reverse, so -10 sorts before -9.
            if (a[i].negative != b[i].negative)
                r = a[i].negative ? -1 : 1;
            else
                r = a[i].negative ? -modelCompareMagnitude(a[i], b[i]) : modelCompareMagnitude(a[i], b[i]);
        } else {
            // A number sorts where a digit would.
            const unsigned char p = a[i].number ? '0' : static_cast<unsigned char>(a[i].byte);
            const unsigned char q = b[i].number ? '0' : static_cast<unsigned char>(b[i].byte);
            // A number and a byte never tie here: modelItems takes every digit into a number, so a
            // byte item is never a digit.
            r = p < q ? -1 : p > q ? 1 : 0;
        }
        if (r != 0)
            return r;
    }
    // When one list is the beginning of the other, the shorter sorts first. Texts that differ in
    // padding alone, such as 007 and 7.0, compare equal.
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

#endif
