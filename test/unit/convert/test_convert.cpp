/*
 * Tests the conversion of values between their stored and shown forms. Tables of fixed cases and a
 * random run against the model pass through parsed() and converted(), which pick the direction by
 * a flag and return either the result or the value that failed. BothWays rows must hold in both
 * directions, while OneWay rows cover rounding, lenient input and failures. Separate tests cover
 * character counting in substr and the length reported when the output buffer is too small.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "convert_helpers.h"
#include "convert_model.h"
#include "../records/readable.h"

namespace {

// Stored and shown forms that each give the other: the round trip in both
// directions.
struct BothWays {
    const char *conversion;
    std::string stored;
    std::string shown;
};

// A decimal's stored integer carries the shown decimals plus the scale: under decimal(1) scale(3),
// -12345000 has four implied decimals, which gives -1234.5, shown as 1,234.5- with its separator
// and trailing sign. Dates count days from 1967-12-31 as day 0, with earlier days negative, and
// times count seconds from midnight, so 5400 is 01:30:00.
const BothWays kBothWays[] = {
    {"decimal(2)", "1990", "19.90"},
    {"decimal(2)", "-5", "-0.05"},
    {"decimal(2)", "0", "0.00"},
    {"decimal(2)", "-199", "-1.99"},
    {"decimal(2)", "100", "1.00"},
    {"decimal(0)", "-42", "-42"},
    {"decimal(4)", "12", "0.0012"},
    {"decimal(2)", "123456789012345678901234567890", "1234567890123456789012345678.90"},
    {"decimal(2) thousands(,)", "123456789", "1,234,567.89"},
    {"decimal(2) thousands(,)", "-100000", "-1,000.00"},
    {"decimal(2) thousands(,)", "99999", "999.99"},
    {"decimal(0) thousands( )", "1234567", "1 234 567"},
    {"decimal(2) sign(after)", "-1990", "19.90-"},
    {"decimal(2) sign(after)", "1990", "19.90"},
    {"decimal(2) scale(2)", "199000", "19.90"},
    {"decimal(2) scale(2)", "-500", "-0.05"},
    {"decimal(1) scale(3) thousands(,) sign(after)", "-12345000", "1,234.5-"},
    {"date", "0", "1967-12-31"},
    {"date", "-1", "1967-12-30"},
    {"date", "1", "1968-01-01"},
    {"date", "-55538", "1815-12-10"},
    {"date", "11689", "2000-01-01"},
    {"date", "60", "1968-02-29"},
    {"date", "-718430", "0001-01-01"},
    {"date", "2933628", "9999-12-31"},
    {"date", "48000", "2099-06-01"},
    {"date", "85000", "2200-09-20"},
    {"date(dd mon yyyy)", "-55538", "10 dec 1815"},
    {"date(Mon dd, yyyy)", "20454", "Dec 31, 2023"},
    {"date(MON/dd/yyyy)", "20454", "DEC/31/2023"},
    {"date(yyyymmdd)", "-1", "19671230"},
    {"date(dd.mm.yyyy)", "-25000", "20.07.1899"},
    {"time", "0", "00:00:00"},
    {"time", "86399", "23:59:59"},
    {"time", "5400", "01:30:00"},
    {"time(hh:mm)", "0", "00:00"},
    {"time(hh:mm)", "86340", "23:59"},
    {"upper", "ADA 12", "ADA 12"},
    {"lower", "ada 12", "ada 12"},
    // Empty parts and empty values stay empty; values convert one by one.
    {"decimal(2)", "", ""},
    {"date", "", ""},
    {"time", "", ""},
    {"upper", "", ""},
    {"decimal(2)", mv("1990]350]]-5"), mv("19.90]3.50]]-0.05")},
    {"decimal(2)", mv("1\\2]3^4"), mv("0.01\\0.02]0.03^0.04")},
    {"date", mv("0]]-1"), mv("1967-12-31]]1967-12-30")},
};

TEST(MvConvert, BothWays)
{
    for (const BothWays &c : kBothWays) {
        SCOPED_TRACE(std::string(c.conversion) + " " + c.stored);
        const MvConversion conversion = parsed(c.conversion);
        const Converted shown = converted(conversion, c.stored, true);
        EXPECT_EQ(statusName(shown.status), "ok");
        EXPECT_EQ(shown.text, c.shown);
        // Starts from the table's shown text, not from the result above, so a fault in one
        // direction cannot hide a matching one in the other.
        const Converted stored = converted(conversion, c.shown, false);
        EXPECT_EQ(statusName(stored.status), "ok");
        EXPECT_EQ(stored.text, c.stored);
    }
}

// One way only: shown forms that are not the normal stored form, and what
// the rounding rule and the lenient readings give.
struct OneWay {
    const char *conversion;
    bool shown; // stored to shown, else back
    std::string from;
    MvConvertStatus status;
    std::string to; // the result, or the value that fails
};

const MvConvertStatus kOk = MvConvertStatus::ok;
const MvConvertStatus kSyntax = MvConvertStatus::syntax;
// For a number with more decimals than the stored form can hold: 12.345 fails under decimal(2),
// yet 19.900 passes because the extra digit is zero.
const MvConvertStatus kRange = MvConvertStatus::range;
// Also the status of times outside the day, such as 86400 or 24:00:00, not just of dates that do
// not exist.
const MvConvertStatus kDate = MvConvertStatus::dateRange;
const MvConvertStatus kNotWritable = MvConvertStatus::notWritable;

// Under decimal(2) scale(1) three decimals are implied, so 19995 is 19.995 and rounds to 20.00,
// while -4 rounds to zero and loses its sign. A carry can add a digit and a separator, as 99999950
// does in becoming 1,000,000. Separators may be left out altogether on input, but those present
// must stand at every third digit. Times are cut, not rounded: 95 seconds show as 00:01. When one
// value of several fails, the row expects that value alone, as with x.
const OneWay kOneWay[] = {
    // Stored forms that are not normal still show.
    {"decimal(2)", true, "007", kOk, "0.07"},
    {"decimal(2)", true, "+5", kOk, "0.05"},
    {"decimal(2)", true, "-0", kOk, "0.00"},
    {"decimal(2)", true, "-000", kOk, "0.00"},
    // Rounding at the last shown digit, half away from zero, on the magnitude.
    {"decimal(2) scale(1)", true, "19994", kOk, "19.99"},
    {"decimal(2) scale(1)", true, "19995", kOk, "20.00"},
    {"decimal(2) scale(1)", true, "-19995", kOk, "-20.00"},
    {"decimal(2) scale(1)", true, "-19994", kOk, "-19.99"},
    {"decimal(2) scale(1)", true, "99995", kOk, "100.00"},
    {"decimal(0) scale(2) thousands(,)", true, "99999950", kOk, "1,000,000"},
    {"decimal(2) scale(1)", true, "-4", kOk, "0.00"},
    {"decimal(2) scale(1)", true, "-5", kOk, "-0.01"},
    {"decimal(0) scale(3)", true, "499", kOk, "0"},
    {"decimal(0) scale(3)", true, "500", kOk, "1"},
    {"decimal(0) scale(3)", true, "5", kOk, "0"},
    {"decimal(2)", true, "12a", kSyntax, "12a"},
    {"decimal(2)", true, "19.90", kSyntax, "19.90"},
    {"decimal(2)", true, " 12", kSyntax, " 12"},
    {"decimal(2)", true, "-", kSyntax, "-"},
    {"decimal(2)", true, mv("1]x]3"), kSyntax, "x"},
    // Shown forms taken back: partial decimals, signs, separators, zeros.
    {"decimal(2)", false, "19.9", kOk, "1990"},
    {"decimal(2)", false, "19", kOk, "1900"},
    {"decimal(2)", false, ".5", kOk, "50"},
    {"decimal(2)", false, "5.", kOk, "500"},
    {"decimal(2)", false, "+19.90", kOk, "1990"},
    {"decimal(2)", false, "-0.00", kOk, "0"},
    {"decimal(2)", false, "0019.90", kOk, "1990"},
    {"decimal(2)", false, "19.900", kOk, "1990"},
    {"decimal(2) scale(1)", false, "19.995", kOk, "19995"},
    {"decimal(2) thousands(,)", false, "1234567.89", kOk, "123456789"},
    {"decimal(2) sign(after)", false, "-19.90", kOk, "-1990"},
    {"decimal(2)", false, "12.345", kRange, "12.345"},
    {"decimal(2) scale(1)", false, "12.3456", kRange, "12.3456"},
    {"decimal(2)", false, "19.90-", kSyntax, "19.90-"},
    {"decimal(2) sign(after)", false, "-19.90-", kSyntax, "-19.90-"},
    {"decimal(2)", false, "1,234.00", kSyntax, "1,234.00"},
    {"decimal(2) thousands(,)", false, "12,34.00", kSyntax, "12,34.00"},
    {"decimal(2) thousands(,)", false, "1234,567", kSyntax, "1234,567"},
    {"decimal(2) thousands(,)", false, ",123", kSyntax, ",123"},
    {"decimal(2) thousands(,)", false, "1,,234", kSyntax, "1,,234"},
    {"decimal(2)", false, "1e3", kSyntax, "1e3"},
    {"decimal(2)", false, ".", kSyntax, "."},
    {"decimal(2)", false, " 1", kSyntax, " 1"},
    {"decimal(2)", false, "1.2.3", kSyntax, "1.2.3"},
    // Dates: the calendar's ends, lenient one-digit fields, no such dates.
    {"date", true, "-718431", kDate, "-718431"},
    {"date", true, "2933629", kDate, "2933629"},
    {"date", true, "99999999999", kDate, "99999999999"},
    {"date", true, "00012", kOk, "1968-01-12"},
    {"date", true, "1.5", kSyntax, "1.5"},
    {"date", true, "20813.75", kSyntax, "20813.75"},
    {"date(dd/mm/yyyy)", false, "1/2/2024", kOk, "20486"},
    {"date(dd mon yyyy)", false, "10 DEC 1815", kOk, "-55538"},
    {"date(dd mon yyyy)", false, "31 feb 2024", kDate, "31 feb 2024"},
    {"date", false, "2023-02-29", kDate, "2023-02-29"},
    {"date", false, "2024-02-29", kOk, "20514"},
    {"date", false, "1900-02-29", kDate, "1900-02-29"},
    {"date", false, "0000-01-01", kDate, "0000-01-01"},
    {"date", false, "2024-13-01", kDate, "2024-13-01"},
    {"date", false, "2024-00-10", kDate, "2024-00-10"},
    {"date", false, "24-01-01", kSyntax, "24-01-01"},
    {"date", false, "2024-1-1", kOk, "20455"},
    {"date", false, "2024-01-01 ", kSyntax, "2024-01-01 "},
    {"date(yyyymmdd)", false, "2024011", kOk, "20455"},
    {"date(yyyymmdd)", false, "202401", kSyntax, "202401"},
    {"date(dd mon yyyy)", false, "10 dex 1815", kSyntax, "10 dex 1815"},
    // Times.
    {"time", true, "86400", kDate, "86400"},
    {"time", true, "-1", kDate, "-1"},
    {"time", true, "5400.5", kSyntax, "5400.5"},
    {"time(hh:mm)", true, "86399", kOk, "23:59"},
    {"time(hh:mm)", true, "95", kOk, "00:01"},
    {"time", false, "9:05:00", kOk, "32700"},
    {"time", false, "24:00:00", kDate, "24:00:00"},
    {"time", false, "23:60:00", kDate, "23:60:00"},
    {"time", false, "23:59", kSyntax, "23:59"},
    {"time(hh:mm)", false, "23:59:59", kSyntax, "23:59:59"},
    {"time", false, "1:2:3", kSyntax, "1:2:3"},
    // Text: ASCII letters only change case; the rest is bytes as they are.
    {"upper", true, "Zo\xc3\xab ada-12", kOk, "ZO\xc3\xab ADA-12"},
    {"lower", true, "Zo\xc3\x8b ADA", kOk, "zo\xc3\x8b ada"},
    {"upper", false, "Smith", kOk, "SMITH"},
    {"substr(2,3)", true, "abcdef", kOk, "bcd"},
    {"substr(5,10)", true, "abcdef", kOk, "ef"},
    {"substr(7,1)", true, "abcdef", kOk, ""},
    {"substr(1,0)", true, "abcdef", kOk, ""},
    {"substr(2,2)", true, mv("abc]xyz"), kOk, mv("bc]yz")},
    {"group(-,2)", true, "555-0101", kOk, "0101"},
    {"group(-,1,2)", true, "a-b-c", kOk, "a-b"},
    {"group(-,2,9)", true, "a-b-c", kOk, "b-c"},
    {"group(-,4)", true, "a-b-c", kOk, ""},
    {"group(-,2)", true, "a--c", kOk, ""},
    {"group( ,2)", true, "Ada King Lovelace", kOk, "King"},
    {"substr(1,3)", false, "abc", kNotWritable, "abc"},
    {"group(-,1)", false, "abc", kNotWritable, "abc"},
};

TEST(MvConvert, OneWay)
{
    for (const OneWay &c : kOneWay) {
        SCOPED_TRACE(std::string(c.conversion) + (c.shown ? " shown " : " stored ") + c.from);
        // On failure the text is the offending value, so the same two checks serve rows that
        // succeed and rows that fail.
        const Converted r = converted(parsed(c.conversion), c.from, c.shown);
        // Compared by name so that a mismatch prints a readable status instead of a number.
        EXPECT_EQ(statusName(r.status), statusName(c.status));
        EXPECT_EQ(r.text, c.to);
    }
}

// substr counts characters by the encoding's lengths: a UTF-8 character is
// never cut, and one the value's end cuts counts as one.
TEST(MvConvert, SubstrCountsCharacters)
{
    // Gives a character's length by its first byte. Continuation bytes fall below 0xC0 and count
    // as one, which matters only if a character starts on one.
    MvCharLengths utf8;
    for (int b = 0; b < 256; ++b)
        utf8.of[b] = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const MvConversion c = parsed("substr(2,2)");
    // The value is five characters in eight bytes, of lengths 1, 1, 2, 3 and 1, so two characters
    // from the second take three bytes.
    EXPECT_EQ(converted(c, "Zo\xc3\xab\xe2\x82\xac!", true, &utf8).text, "o\xc3\xab");
    EXPECT_EQ(converted(parsed("substr(3,9)"), "Zo\xc3\xab\xe2\x82\xac!", true, &utf8).text, "\xc3\xab\xe2\x82\xac!");
    // The byte 0xE2 announces three bytes but two remain; they are returned together as character
    // two, which leaves nothing at position three in the next check.
    EXPECT_EQ(converted(parsed("substr(2,9)"), "a\xe2\x82", true, &utf8).text, "\xe2\x82");
    EXPECT_EQ(converted(parsed("substr(3,9)"), "a\xe2\x82", true, &utf8).text, "");
    // Without lengths, bytes.
    EXPECT_EQ(converted(c, "Zo\xc3\xab", true).text, "o\xc3");
}

// The length a first call gives is what a second one writes, when the
// capacity guessed is short: many values of a part.
TEST(MvConvert, SizesWhatItCannotHold)
{
    std::string part;
    for (int i = 0; i < 100; ++i)
        part += (i > 0 ? mv("]") : "") + std::string("1");
    const MvConversion c = parsed("decimal(18) thousands(,)");
    // With no buffer and a capacity of 0, the call just measures: it still reports ok, and the
    // length tells the caller what to allocate.
    const MvConverted r = mvShown(c, part.data(), static_cast<int32_t>(part.size()), nullptr, nullptr, 0);
    ASSERT_EQ(r.status, MvConvertStatus::ok);
    // With 18 decimals each 1 is shown as a zero, a point and 18 digits, 20 bytes in all; 99
    // separators between the 100 values bring the total to 2099.
    EXPECT_EQ(r.length, 100 * 20 + 99);
    // Makes sure that the first attempt inside converted() is too short, so that the next check
    // really goes through its second attempt.
    EXPECT_GT(r.length, mvConvertedCapacity(c, static_cast<int32_t>(part.size())));
    EXPECT_EQ(converted(c, part, true).text.size(), static_cast<size_t>(r.length));
}

// Random stored and shown values against the model, and the round trip of
// every normal stored form.
TEST(MvConvert, AgreesWithTheModel)
{
    // These can all be applied backwards, which the round trip at the end of the loop needs;
    // substr and group cannot.
    const char *const kConversions[] = {"decimal(2)",
                                        "decimal(0) thousands(,)",
                                        "decimal(3) scale(2) sign(after)",
                                        "decimal(1) scale(1) thousands( )",
                                        "date",
                                        "date(dd mon yyyy)",
                                        "date(yyyymmdd)",
                                        "time",
                                        "time(hh:mm)",
                                        "upper",
                                        "lower"};
    // The ten digits come first because the draw below picks a digit by an index under 10. The
    // rest are signs, separators, letters that can form month names, and a byte outside ASCII.
    const std::string kAlphabet = "0123456789-+.,: aZmonDEC\xfd";
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937 random(20240601);
    for (const char *text : kConversions) {
        SCOPED_TRACE(text);
        const MvConversion c = parsed(text);
        ModelConversion model;
        ASSERT_TRUE(modelParse(text, &model));
        for (int i = 0; i < 4000; ++i) {
            std::string value;
            // Lengths run from 0 to 11, so empty values are drawn too.
            const int length = static_cast<int>(random() % 12);
            for (int k = 0; k < length; ++k) {
                // Mostly digits, so that many values are numbers.
                const size_t pick = random() % 3 == 0 ? random() % kAlphabet.size() : random() % 10;
                // One draw in three uses the whole alphabet of 25, ten of them digits, so about
                // four characters in five are digits.
                value.push_back(kAlphabet[pick]);
            }
            // Random characters seldom form a valid date or a grouped number, so every fourth
            // value is replaced by one that the model has shown. Upper and lower take any text and
            // do not need this.
            if (i % 4 == 0 && model.kind != "upper" && model.kind != "lower") {
                // A shown form, from a stored number.
                const ModelResult shown =
                    modelConvert(model, std::to_string(static_cast<int>(random() % 200000) - 100000), true, {});
                // The number drawn lies between -100000 and 99999, and some conversions refuse
                // part of that range, as time does below 0 and from 86400 on. The random text is
                // then kept.
                if (shown.status == ModelStatus::ok)
                    value = shown.text;
            }
            // The same value is tried in both directions whatever form it has, so shown text read
            // as stored, and the reverse, is compared with the model too.
            for (const bool shown : {true, false}) {
                const ModelResult want = modelConvert(model, value, shown, {});
                const Converted got = converted(c, value, shown);
                // The two status enums are different types and are compared by number, so their
                // enumerators must stay in the same order.
                ASSERT_EQ(static_cast<int>(got.status), static_cast<int>(want.status))
                    << (shown ? "shown " : "stored ") << value;
                // On failure just the status is compared with the model; the failing value that
                // converted() returns is not.
                if (want.status == ModelStatus::ok) {
                    ASSERT_EQ(got.text, want.text) << (shown ? "shown " : "stored ") << value;
                }
            }
            const Converted shown = converted(c, value, true);
            // A value that is not in normal form may show correctly and still come back different:
            // 007 under decimal(2) shows as 0.07 and returns as 7. Such values are left out of the
            // round trip.
            if (shown.status == MvConvertStatus::ok && modelNormal(model, value)) {
                ASSERT_EQ(converted(c, shown.text, false).text, value) << "round trip of " << value;
            }
        }
    }
}

} // namespace
