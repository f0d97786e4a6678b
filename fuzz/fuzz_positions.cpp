// The many-positions pass on arbitrary records and sets of positions: every range is
// what the locator's splitting model gives for that position alone, on both
// scan paths. Also the reading of a position's text against a second reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "locate_model.h"
#include "records/positions.h"
#include "records/scan.h"

namespace {

constexpr int kMaxPositions = 8;
constexpr int kMaxPositionText = 16;

// One to three pieces of digits between dots, each at most INT32_MAX.
bool modelParse(const std::string &text, MvPosition *out)
{
    // Pieces that the text leaves out stay 0, so "5" gives 5.0.0.
    int32_t numbers[3] = {0, 0, 0};
    size_t begin = 0;
    for (int piece = 0;; ++piece) {
        const size_t dot = text.find('.', begin);
        const std::string digits = text.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        // Refuses a fourth piece and an empty one, as in "1..2" or "1.". The digit test also keeps
        // out the signs and white space that strtoll would accept, and a zero byte inside the
        // text.
        if (piece == 3 || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const size_t significant = digits.find_first_not_of('0');
        // Leading zeros don't count towards the size. Ten significant digits always fit a long
        // long, so "2147483648" passes here and is refused by the INT32_MAX test below.
        if (significant != std::string::npos && digits.size() - significant > 10)
            return false;
        const long long value = std::strtoll(digits.c_str(), nullptr, 10);
        if (value > INT32_MAX)
            return false;
        numbers[piece] = static_cast<int32_t>(value);
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
    *out = MvPosition{numbers[0], numbers[1], numbers[2]};
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);

    // Copying the text does not advance input: the same leading bytes are read again below as the
    // count and the numbers.
    const std::string text(reinterpret_cast<const char *>(data), size < kMaxPositionText ? size : kMaxPositionText);
    MvPosition parsed{-1, -1, -1};
    MvPosition modelled{-1, -1, -1};
    const bool ok = mvParsePosition(text.data(), static_cast<int32_t>(text.size()), &parsed);
    FUZZ_CHECK(ok == modelParse(text, &modelled), "position text of %zu bytes: parser says %d", text.size(), ok);
    FUZZ_CHECK(!ok || (parsed.field == modelled.field && parsed.value == modelled.value &&
                       parsed.subvalue == modelled.subvalue),
               "position text parsed as %d.%d.%d, model %d.%d.%d", parsed.field, parsed.value, parsed.subvalue,
               modelled.field, modelled.value, modelled.subvalue);

    // Positions are never negative: the numbers are taken without their sign bit.
    const int count = input.byte() % (kMaxPositions + 1);
    MvPosition given[kMaxPositions];
    MvPosition canonical[kMaxPositions];
    for (int i = 0; i < count; ++i) {
        int32_t numbers[3];
        // Clearing the bit maps -1 to INT32_MAX and INT_MIN to 0, so the edge numbers still give
        // edge positions.
        for (int32_t &number : numbers)
            number = static_cast<int32_t>(static_cast<uint32_t>(input.number()) & 0x7fffffffu);
        given[i] = MvPosition{numbers[0], numbers[1], numbers[2]};
        // The pass gets the canonical form but the model gets the given one, so the comparison
        // also shows that canonicalizing leaves the located range unchanged.
        canonical[i] = mvCanonicalPosition(given[i]);
    }
    if (input.restSize() > static_cast<size_t>(INT32_MAX))
        return 0;
    const char *record = input.rest();
    const int32_t n = static_cast<int32_t>(input.restSize());

    int32_t order[kMaxPositions];
    // Worked out once from the canonical positions, before any scan, and shared by both paths.
    mvPositionOrder(canonical, count, order);
    // The scan path is a setting that outlives this call, so it is kept here and put back after
    // the loop. Otherwise the next input would start on whichever path was set last.
    const MvScanPath chosen = mvScanPath();
    for (MvScanPath path : {MvScanPath::sse2, MvScanPath::avx2}) {
        // A path that cannot be set is skipped, since running on would test the previous path
        // under the wrong name.
        if (!mvSetScanPath(path))
            continue;
        MvRange ranges[kMaxPositions];
        mvLocatePositions(record, n, canonical, order, count, ranges);
        // Ranges are matched to positions by their index in given, not by their place in order.
        // With a count of 0 the pass still runs, but nothing is compared.
        for (int i = 0; i < count; ++i) {
            const MvPosition &p = given[i];
            const ModelRange want = modelLocate(record, n, p.field, p.value, p.subvalue);
            FUZZ_CHECK(ranges[i].start == want.start && ranges[i].length == want.length,
                       "path %d, position %d.%d.%d of %d on %d bytes: split (%d, %d), model (%d, %d)",
                       static_cast<int>(path), p.field, p.value, p.subvalue, i, n, ranges[i].start, ranges[i].length,
                       want.start, want.length);
        }
    }
    mvSetScanPath(chosen);
    return 0;
}
