// The lines of an association on arbitrary records and positions: every line
// the parallel walk gives, element for element, is what the locator's model
// finds for that line alone, and the count is the longest part's, on both
// scan paths.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "lines_model.h"
#include "records/lines.h"
#include "records/scan.h"

namespace {

// Reads one to six column positions from the input, takes the remaining bytes as the record, and
// compares the library's line walk with lines the model works out once. For each scan path that
// can be set, the columns are located, the lines counted and then walked from the start. The scan
// path is state shared across calls, so the one found on entry is put back at the end.
constexpr int kMaxColumns = 6;

// A field of the first few, or at times a value of one: positions that hold lines.
MvPosition linePosition(FuzzInput *input)
{
    const int32_t field = 1 + input->byte() % 8;
    // Three quarters of the byte values name a whole field; 0xC0 to 0xFF name a value from 1 to 4,
    // so 0xC2 gives 3.
    const uint8_t value = input->byte();
    return MvPosition{field, value < 0xC0 ? 0 : 1 + value % 4, 0};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    // From 1 to kMaxColumns, which keeps every index within the fixed arrays below.
    const int count = 1 + input.byte() % kMaxColumns;
    std::vector<MvPosition> columns;
    for (int i = 0; i < count; ++i)
        columns.push_back(linePosition(&input));
    if (input.restSize() > static_cast<size_t>(INT32_MAX))
        return 0;
    const char *record = input.rest();
    const int32_t n = static_cast<int32_t>(input.restSize());
    const std::vector<std::vector<ModelElement>> want = modelLines(record, n, columns);

    int32_t order[kMaxColumns];
    MvRange ranges[kMaxColumns];
    unsigned char marks[kMaxColumns];
    MvList lists[kMaxColumns];
    MvCursor cursors[kMaxColumns];
    MvRange parts[kMaxColumns];
    bool present[kMaxColumns];
    for (int i = 0; i < count; ++i)
        marks[i] = mvElementMark(columns[i]);
    mvPositionOrder(columns.data(), count, order);
    const MvScanPath chosen = mvScanPath();
    for (MvScanPath path : {MvScanPath::sse2, MvScanPath::avx2}) {
        // A path that cannot be set is skipped.
        if (!mvSetScanPath(path))
            continue;
        mvLocatePositions(record, n, columns.data(), order, count, ranges);
        const int32_t lines = mvLineCount(record, n, ranges, marks, count);
        FUZZ_CHECK(lines == static_cast<int32_t>(want.size()), "path %d, %d columns on %d bytes: %d lines, model %zu",
                   static_cast<int>(path), count, n, lines, want.size());
        // The walk keeps its state in these arrays, and both paths reuse them, so mvBeginLines
        // must run before the first mvNextLine of each path.
        MvLineWalk walk{count, lists, cursors};
        mvBeginLines(ranges, marks, &walk);
        size_t line = 0;
        while (mvNextLine(record, &walk, parts, present)) {
            // Must come before want[line] is read. With three model lines, a fourth from the walk
            // stops here, while a walk that ends after two fails the check after the loop.
            FUZZ_CHECK(line < want.size(), "path %d: line %zu past the model's %zu", static_cast<int>(path), line + 1,
                       want.size());
            for (int i = 0; i < count; ++i) {
                const ModelElement &w = want[line][i];
                // The range counts only for a present element; for an absent one just the flag has
                // to agree.
                FUZZ_CHECK(present[i] == w.present &&
                               (!w.present || (parts[i].start == w.range.start && parts[i].length == w.range.length)),
                           "path %d, line %zu, column %d (%d.%d): walk %d (%d, %d), model %d (%d, %d)",
                           static_cast<int>(path), line + 1, i, columns[i].field, columns[i].value, present[i],
                           parts[i].start, parts[i].length, w.present, w.range.start, w.range.length);
            }
            ++line;
        }
        FUZZ_CHECK(line == want.size(), "path %d: %zu lines walked, model %zu", static_cast<int>(path), line,
                   want.size());
    }
    mvSetScanPath(chosen);
    return 0;
}
