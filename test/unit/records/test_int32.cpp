/*
 * Checks the reader of 32-bit integers against a table of texts, with the dot as terminator,
 * comparing the status for every row and the number only where the reading succeeds.
 */
#include <gtest/gtest.h>

#include <climits>

#include "records/int32.h"

namespace {

struct IntCase {
    const char *text;
    IntReadStatus status;
    int32_t value;
};

// The old server reader with terminator ".".
const IntCase kIntCases[] = {
    {"15000", IntReadStatus::ok, 15000},
    {"15000.75", IntReadStatus::ok, 15000},
    {" -60 ", IntReadStatus::ok, -60},
    {"12 .5", IntReadStatus::ok, 12},
    {"+5", IntReadStatus::ok, 5},
    {" 12 ", IntReadStatus::ok, 12},
    {"0", IntReadStatus::ok, 0},
    {"2147483647", IntReadStatus::ok, INT_MAX},
    {"-2147483648", IntReadStatus::ok, INT_MIN},
    {"7.anything at all", IntReadStatus::ok, 7},
    {"", IntReadStatus::syntax, 0},
    {" ", IntReadStatus::syntax, 0},
    {".", IntReadStatus::syntax, 0},
    {".5", IntReadStatus::syntax, 0},
    {"1e5", IntReadStatus::syntax, 0},
    {"12a", IntReadStatus::syntax, 0},
    {"abc", IntReadStatus::syntax, 0},
    {"+-1", IntReadStatus::syntax, 0},
    {"12 3", IntReadStatus::syntax, 0},
    {"2147483648", IntReadStatus::range, 0},
    {"-2147483649", IntReadStatus::range, 0},
    {"9999999999", IntReadStatus::range, 0},
    {"99999999999999999999", IntReadStatus::range, 0},
};

TEST(MvReadInt32, BehavesAsTheOldServerReader)
{
    for (const IntCase &c : kIntCases) {
        SCOPED_TRACE(c.text);
        // No row expects this number, so a reader that reports ok without storing a result fails
        // the comparison below.
        int32_t value = -12345;
        EXPECT_EQ(mvReadInt32(c.text, '.', &value), c.status);
        // On syntax and range errors the 0 in the row only fills the field; what the reader leaves
        // in value is not checked.
        if (c.status == IntReadStatus::ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

} // namespace
