/*
 * Tests the reading of one record as lines, with element i of each chosen column side by side, and
 * the planning of changes to such lines. walked() makes the module's calls in the order they
 * depend on each other and renders the result as text. modelled() renders the model's rows in the
 * same form, so the two compare as plain string vectors, first on hand-written cases and then on
 * generated records. The remaining tests cover which positions hold lines, and how a set of line
 * changes is ordered or refused.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lines_model.h"
#include "readable.h"
#include "records/lines.h"
#include "records/positions.h"
#include "scan_paths.h"

namespace {

// The lines as the walk gives them, each element as "text" or "-" when
// absent, columns split by "|"; the record in a buffer of exactly its length.
std::vector<std::string> walked(const std::string &r, const std::vector<MvPosition> &columns, int32_t *count)
{
    const int32_t n = static_cast<int32_t>(r.size());
    std::unique_ptr<char[]> record(new char[r.size() + 1]);
    r.copy(record.get(), r.size());
    const int32_t k = static_cast<int32_t>(columns.size());
    std::vector<int32_t> order(k);
    std::vector<MvRange> ranges(k);
    std::vector<unsigned char> marks(k);
    // The order array only guides the locating. Ranges and marks stay indexed by column as passed,
    // so columns F2, F1, F1 on "a]b^c" give "c|a|a".
    mvPositionOrder(columns.data(), k, order.data());
    mvLocatePositions(record.get(), n, columns.data(), order.data(), k, ranges.data());
    for (int32_t i = 0; i < k; ++i)
        marks[i] = mvElementMark(columns[i]);
    *count = mvLineCount(record.get(), n, ranges.data(), marks.data(), k);

    std::vector<MvList> lists(k);
    std::vector<MvCursor> cursors(k);
    // The walk works on these two arrays of k entries through plain pointers, so both vectors must
    // outlive it and keep their size.
    MvLineWalk walk{k, lists.data(), cursors.data()};
    mvBeginLines(ranges.data(), marks.data(), &walk);
    std::vector<MvRange> parts(k);
    // A std::vector<bool> packs its bits and has no bool pointer to pass, hence the plain array.
    std::unique_ptr<bool[]> present(new bool[k]);
    std::vector<std::string> lines;
    // parts and present are reused for each line, so the text is copied out before the next call.
    while (mvNextLine(record.get(), &walk, parts.data(), present.get())) {
        std::string line;
        for (int32_t i = 0; i < k; ++i) {
            if (i > 0)
                line += "|";
            // Parts are offsets into the record, so they cut the same bytes from r. An empty
            // element that is present adds nothing, which keeps "label||0.10" distinct from a line
            // with "-".
            line += present[i] ? r.substr(parts[i].start, parts[i].length) : "-";
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> modelled(const std::string &r, const std::vector<MvPosition> &columns)
{
    std::vector<std::string> lines;
    for (const std::vector<ModelElement> &row : modelLines(r.data(), static_cast<int32_t>(r.size()), columns)) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0)
                line += "|";
            line += row[i].present ? r.substr(row[i].range.start, row[i].range.length) : "-";
        }
        lines.push_back(line);
    }
    return lines;
}

struct WalkCase {
    const char *record;
    std::vector<MvPosition> columns;
    std::vector<std::string> lines; // subvalue marks shown as '\'
};

// Value and subvalue 0 mean the whole field, whose values are then the lines.
const MvPosition kF1{1, 0, 0};
const MvPosition kF2{2, 0, 0};
const MvPosition kF3{3, 0, 0};

// In the first case "2]10]" holds three values, the last one empty, so its third line has an empty
// middle element and not "-".
const WalkCase kWalkCases[] = {
    {"disk]tape]label^2]10]^19.90]3.50]0.10", {kF1, kF2, kF3}, {"disk|2|19.90", "tape|10|3.50", "label||0.10"}},
    // A shorter field gives absent elements; an empty one has none.
    {"a]b]c^1^", {kF1, kF2, kF3}, {"a|1|-", "b|-|-", "c|-|-"}},
    {"^^", {kF1, kF2, kF3}, {}},
    {"", {kF1, kF2}, {}},
    {"one^1", {kF1, kF2}, {"one|1"}},
    // Empty values are lines too, up to the longest field.
    {"]^x", {kF1, kF2}, {"|x", "|-"}},
    // Subvalues stay inside their line.
    {"a\\b]c^1\\2]3", {kF1, kF2}, {"a\\b|1\\2", "c|3"}},
    // Fields past the end of the record, and the subvalues of a value.
    {"x]y", {kF1, MvPosition{9, 0, 0}}, {"x|-", "y|-"}},
    {"p\\q\\r]z^1\\2", {MvPosition{1, 1, 0}, MvPosition{2, 1, 0}}, {"p|1", "q|2", "r|-"}},
    // One column twice, and columns in any order.
    {"a]b^c", {kF2, kF1, kF1}, {"c|a|a", "-|b|b"}},
};

TEST(MvLines, WalksTheFieldsInParallel)
{
    for (const WalkCase &c : kWalkCases) {
        const std::string record = mv(c.record);
        std::vector<std::string> want;
        for (const std::string &line : c.lines)
            want.push_back(mv(line));
        // No count is negative, so a count left unset would fail below.
        int32_t count = -1;
        EXPECT_EQ(walked(record, c.columns, &count), want) << c.record;
        EXPECT_EQ(count, static_cast<int32_t>(want.size())) << c.record;
        // Holds the model to the hand-written lines too, since the random test relies on it alone.
        EXPECT_EQ(modelled(record, c.columns), want) << c.record;
    }
}

TEST(MvLines, AgreesWithTheModelOnRandomRecords)
{
    // A fixed seed and plain remainders repeat the same records, so a reported round can be run
    // again.
    std::mt19937 random(7);
    // Neither "|" nor "-" is drawn, so content can't be mistaken for the separator or an absent
    // element.
    const char alphabet[] = {'a', 'b', static_cast<char>(kFieldMark), static_cast<char>(kValueMark),
                             static_cast<char>(kSubvalueMark)};
    for (int round = 0; round < 3000; ++round) {
        std::string record;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i)
            record += alphabet[random() % sizeof alphabet];
        std::vector<MvPosition> columns;
        const int k = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < k; ++i) {
            const int32_t field = 1 + static_cast<int32_t>(random() % 4);
            // About one column in three names a value, so its lines are subvalues; the others take
            // a whole field.
            const int32_t value = random() % 3 == 0 ? 1 + static_cast<int32_t>(random() % 3) : 0;
            columns.push_back(MvPosition{field, value, 0});
        }
        int32_t count = 0;
        onEachScanPath([&] {
            EXPECT_EQ(walked(record, columns, &count), modelled(record, columns)) << round;
            EXPECT_EQ(count, static_cast<int32_t>(modelled(record, columns).size())) << round;
        });
    }
}

TEST(MvLines, HoldsLinesAtFieldsAndValues)
{
    EXPECT_TRUE(mvHoldsLines(MvPosition{7, 0, 0}));
    EXPECT_TRUE(mvHoldsLines(MvPosition{7, 2, 0}));
    EXPECT_FALSE(mvHoldsLines(MvPosition{0, 0, 0}));
    EXPECT_FALSE(mvHoldsLines(MvPosition{7, 2, 1}));
    // The line number goes into the first level left at 0: the value of a field, or the subvalue
    // of a value.
    const MvPosition value = mvLinePosition(MvPosition{7, 0, 0}, 3);
    const MvPosition subvalue = mvLinePosition(MvPosition{7, 2, 0}, 3);
    EXPECT_TRUE(value.field == 7 && value.value == 3 && value.subvalue == 0);
    EXPECT_TRUE(subvalue.field == 7 && subvalue.value == 2 && subvalue.subvalue == 3);
}

// The number identifies the change by its place in the statement, and planned() reads it back
// after sorting.
MvLineChange change(MvLineChangeKind kind, int32_t line, int32_t number, bool appended = false)
{
    return MvLineChange{kind, appended, line, number};
}

std::vector<int32_t> planned(std::vector<MvLineChange> changes, MvLinePlan expected = MvLinePlan::ordered)
{
    int32_t kept = -1;
    EXPECT_EQ(mvPlanLineChanges(changes.data(), static_cast<int32_t>(changes.size()), &kept), expected);
    std::vector<int32_t> order;
    // A refused plan has no order to read, so the result stays empty and the expectation above is
    // the whole check.
    for (int32_t i = 0; i < kept && expected == MvLinePlan::ordered; ++i)
        order.push_back(changes[i].change);
    return order;
}

TEST(MvLines, PlansTheChangesOfARecord)
{
    using K = MvLineChangeKind;
    // Removals from the last line, each line once: lines 2 and 4 as read.
    EXPECT_EQ(planned({change(K::remove, 2, 0), change(K::remove, 4, 1), change(K::remove, 2, 2)}),
              (std::vector<int32_t>{1, 0}));
    // Insertions from the first line, so each lands at its line.
    EXPECT_EQ(planned({change(K::insert, 5, 0), change(K::insert, 2, 1), change(K::insert, 3, 2)}),
              (std::vector<int32_t>{1, 2, 0}));
    // Appends at the lines after the record's end, in the statement's order.
    EXPECT_EQ(planned({change(K::insert, 4, 0, true), change(K::insert, 5, 1, true)}), (std::vector<int32_t>{0, 1}));
    // Updates by line; two of one line side by side, in the statement's order.
    EXPECT_EQ(planned({change(K::update, 3, 0), change(K::update, 1, 1), change(K::update, 3, 2)}),
              (std::vector<int32_t>{1, 0, 2}));
    EXPECT_EQ(planned({}), (std::vector<int32_t>{}));
}

TEST(MvLines, RefusesWhatNoOrderMakesWellDefined)
{
    using K = MvLineChangeKind;
    // The expected refusal is checked inside planned(), so its result is dropped.
    planned({change(K::insert, 2, 0), change(K::remove, 4, 1)}, MvLinePlan::kindsMixed);
    planned({change(K::update, 2, 0), change(K::remove, 4, 1)}, MvLinePlan::kindsMixed);
    planned({change(K::insert, 2, 0), change(K::insert, 4, 1, true)}, MvLinePlan::insertsMixed);
    planned({change(K::insert, 2, 0), change(K::insert, 2, 1)}, MvLinePlan::lineTaken);
}

} // namespace
