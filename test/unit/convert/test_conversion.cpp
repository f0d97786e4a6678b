/*
 * Tests how a conversion's text is read and written back. A table of texts goes through
 * mvParseConversion, and what is accepted goes through mvFormatConversion to give one canonical
 * spelling, which must itself parse to the same spelling. The model parser judges the same texts,
 * so acceptance is checked twice. The remaining tests cover which conversions can be applied
 * backwards and whether the longest texts fit the buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "convert/conversion.h"
#include "convert_model.h"

namespace {

struct ParseCase {
    const char *text;
    const char *canonical; // null: refused
};

// The canonical form drops what equals the default, such as scale(0), sign(before),
// date(yyyy-mm-dd) or a group count of 1, trims leading zeros in numbers, and puts the options in
// the order scale, thousands, sign. Limits appear as pairs: 18 is taken and 19 refused, and a date
// pattern may have 24 bytes but not 25.
const ParseCase kParseCases[] = {
    {"decimal(2)", "decimal(2)"},
    {"  decimal(02)\t", "decimal(2)"},
    {"decimal(0)", "decimal(0)"},
    {"decimal(18) scale(18)", "decimal(18) scale(18)"},
    {"decimal(2) sign(after)  thousands(,) scale(3)", "decimal(2) scale(3) thousands(,) sign(after)"},
    {"decimal(2) scale(0) sign(before)", "decimal(2)"},
    {"decimal(2) thousands( )", "decimal(2) thousands( )"},
    {"decimal(2) thousands(')", "decimal(2) thousands(')"},
    {"decimal(19)", nullptr},
    {"decimal(2) scale(19)", nullptr},
    {"decimal()", nullptr},
    {"decimal( 2)", nullptr},
    {"decimal", nullptr},
    {"Decimal(2)", nullptr},
    {"decimal(2)scale(1)", nullptr},
    {"decimal(2) scale(1) scale(1)", nullptr},
    {"decimal(2) thousands(.)", nullptr},
    {"decimal(2) thousands(,,)", nullptr},
    {"decimal(2) sign(left)", nullptr},
    {"decimal(-1)", nullptr},
    {"decimal(99999999999999999999)", nullptr},
    {"date", "date"},
    {"date(yyyy-mm-dd)", "date"},
    {"date(dd mon yyyy)", "date(dd mon yyyy)"},
    {"date(Mon dd, yyyy)", "date(Mon dd, yyyy)"},
    {"date(MONddyyyy)", "date(MONddyyyy)"},
    {"date(yyyymmdd)", "date(yyyymmdd)"},
    {"date(dd.mm.yyyy)", "date(dd.mm.yyyy)"},
    {"date(dd/mm/yyyy//////////////)", "date(dd/mm/yyyy//////////////)"},
    {"date(dd/mm/yyyy///////////////)", nullptr}, // 25 bytes
    {"date(dd/mm)", nullptr},
    {"date(dd/mm/yyyy/dd)", nullptr},
    {"date(dd mon mm yyyy)", nullptr},
    {"date(dd:mm:yyyy)", nullptr},
    {"date(DD/MM/YYYY)", nullptr},
    {"date(dd/mm/yyyy", nullptr},
    {"date()", nullptr},
    {"date x", nullptr},
    {"time", "time"},
    {"time(hh:mm:ss)", "time"},
    {"time(hh:mm)", "time(hh:mm)"},
    {"time(hh)", nullptr},
    {"upper", "upper"},
    {"lower", "lower"},
    {"upper()", nullptr},
    {"uppercase", nullptr},
    {"substr(1,3)", "substr(1,3)"},
    {"substr(2147483647,0)", "substr(2147483647,0)"},
    {"substr(0,3)", nullptr},
    {"substr(1)", nullptr},
    {"substr(1, 3)", nullptr},
    {"substr(2147483648,1)", nullptr},
    {"group(-,2)", "group(-,2)"},
    {"group(-,2,1)", "group(-,2)"},
    {"group(,,1,3)", "group(,,1,3)"},
    {"group( ,1)", "group( ,1)"},
    {"group(),1)", "group(),1)"},
    {"group(-,0)", nullptr},
    {"group(-,1,0)", nullptr},
    {"group(--,1)", nullptr},
    {"", nullptr},
    {"   ", nullptr},
    {"upper lower", nullptr},
};

TEST(MvConversion, ParsesAndFormats)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.text);
        MvConversion conversion;
        const std::string text = c.text;
        // A null result means the text was accepted; otherwise it is the reason for the refusal,
        // and the conversion is not used.
        const char *why = mvParseConversion(text.data(), static_cast<int32_t>(text.size()), &conversion);
        ModelConversion model;
        // Asked before the branch, so the model has to agree on refusals as well as on accepted
        // texts.
        EXPECT_EQ(modelParse(text, &model), c.canonical != nullptr);
        if (c.canonical == nullptr) {
            EXPECT_NE(why, nullptr);
            continue;
        }
        ASSERT_EQ(why, nullptr);
        char out[kConversionTextBufferSize];
        const int32_t length = mvFormatConversion(conversion, out);
        EXPECT_EQ(std::string(out, length), c.canonical);
        EXPECT_EQ(model.canonical, c.canonical);
        // The canonical text reads back to itself.
        MvConversion again;
        // Parsed with the length the formatter returned, so nothing here depends on a terminating
        // zero in the buffer.
        ASSERT_EQ(mvParseConversion(out, length, &again), nullptr);
        char twice[kConversionTextBufferSize];
        EXPECT_EQ(std::string(twice, mvFormatConversion(again, twice)), c.canonical);
    }
}

TEST(MvConversion, SaysWhichAreWritable)
{
    for (const char *text : {"decimal(2)", "date", "time(hh:mm)", "upper", "lower"}) {
        MvConversion c;
        ASSERT_EQ(mvParseConversion(text, static_cast<int32_t>(std::strlen(text)), &c), nullptr);
        EXPECT_TRUE(mvConversionWritable(c)) << text;
    }
    // Both keep just a part of the value, so the stored value cannot be rebuilt from what is
    // shown.
    for (const char *text : {"substr(1,2)", "group(-,1)"}) {
        MvConversion c;
        ASSERT_EQ(mvParseConversion(text, static_cast<int32_t>(std::strlen(text)), &c), nullptr);
        EXPECT_FALSE(mvConversionWritable(c)) << text;
    }
}

// The longest canonical texts fit the buffer.
TEST(MvConversion, LongestTextsFit)
{
    // Each number is at its upper limit, 18 for decimals and 2147483647 for positions and counts,
    // and the date pattern has its full 24 bytes.
    for (const std::string text : {"decimal(18) scale(18) thousands(_) sign(after)", "substr(2147483647,2147483647)",
                                   "group(~,2147483647,2147483647)", "date(dd/mm/yyyy//////////////)"}) {
        MvConversion c;
        ASSERT_EQ(mvParseConversion(text.data(), static_cast<int32_t>(text.size()), &c), nullptr) << text;
        char out[kConversionTextBufferSize];
        // The formatter fills the buffer while the arguments are evaluated, before the string
        // constructor reads from it.
        EXPECT_EQ(std::string(out, mvFormatConversion(c, out)), text);
    }
}

} // namespace
