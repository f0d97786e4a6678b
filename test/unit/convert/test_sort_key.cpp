/*
 * Checks that sort keys, compared byte by byte, put strings in the intended right-justified order.
 * Strings pass through one helper that builds the key and another that reduces a comparison of two
 * keys to a sign. That sign is held first against a hand-ordered table, then against a separate
 * model on random strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "convert/sort_key.h"
#include "convert_model.h"
#include "../records/readable.h"

namespace {

std::string key(const std::string &part)
{
    // The copy adds no terminator, so the part's end is known from n alone.
    std::unique_ptr<char[]> in(new char[part.size() + 1]);
    part.copy(in.get(), part.size());
    const int32_t n = static_cast<int32_t>(part.size());
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(mvSortKeyCapacity(n)) + 1]);
    const int64_t length = mvWriteSortKey(in.get(), n, out.get());
    EXPECT_LE(length, mvSortKeyCapacity(n));
    return std::string(out.get(), static_cast<size_t>(length));
}

// std::string compares as unsigned bytes, as bytea does.
int compare(const std::string &a, const std::string &b)
{
    // Reduced to -1, 0 or 1 because the tests match the result by equality.
    const int r = key(a).compare(key(b));
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// In the order a right-justified field sorts; the parts of a group are equal.
const std::vector<std::vector<std::string>> kOrdered = {
    {""},
    {" 5"},
    {"-"},
    {"-a"},
    {".5x"},
    {"-1000"},
    {"-10.5"},
    {"-10"},
    {"-9.99"},
    {"-1"},
    {"0", "-0", "000", "0.0", "-0.00"},
    {"0.05"},
    {"0.5"},
    {"1", "01", "1.0"},
    {"1."},
    {"1.x"},
    {"1.05"},
    {"1.5", "1.50"},
    {"2"},
    {"2-1"},
    {"2-10"},
    {"9"},
    {"10", "10.000"},
    {"10a"},
    {mv("10]-5")},
    {mv("10]3")},
    {mv("10]20")},
    {"99"},
    {"100"},
    {std::string(300, '9')},
    {"1" + std::string(300, '0')},
    {"A9b"},
    {"A10"},
    {"Ada"},
    {"a"},
};

TEST(MvSortKey, SortsNumbersAsNumbers)
{
    // Pairs run in both orders and within a group: "-10.5" against "-10" must give -1, the reverse
    // 1, and "1" against "1.0" 0.
    for (size_t i = 0; i < kOrdered.size(); ++i)
        for (size_t j = 0; j < kOrdered.size(); ++j)
            for (const std::string &a : kOrdered[i])
                for (const std::string &b : kOrdered[j])
                    EXPECT_EQ(compare(a, b), i < j ? -1 : i > j ? 1 : 0) << "\"" << a << "\" and \"" << b << "\"";
    // A minus at a value's start is a sign; inside one, a byte, before digits.
    EXPECT_LT(compare(mv("-5]1"), mv("5]-1")), 0);
    EXPECT_LT(compare(mv("x]-3"), mv("x]-2")), 0);
    EXPECT_LT(compare("x-2", "x-3"), 0);
}

TEST(MvSortKey, AgreesWithTheModel)
{
    const std::string kAlphabet = "0123456789-.a \xfd\xfe";
    // The fixed seed repeats the same strings on each run.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::string a;
        std::string b;
        for (std::string *s : {&a, &b})
            for (int k = static_cast<int>(random() % 9); k > 0; --k)
                s->push_back(kAlphabet[random() % kAlphabet.size()]);
        // With a = "12-345", b starts with "12-", so the difference comes later than in unrelated
        // strings.
        if (i % 3 == 0)
            b = a.substr(0, a.size() / 2) + b; // a common start
        ASSERT_EQ(compare(a, b), modelCompareRight(a, b)) << "\"" << a << "\" and \"" << b << "\"";
    }
}

} // namespace
