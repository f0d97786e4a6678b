// Counting and listing the values of a field or the subvalues of a value:
// element p of the list is what the locator gives for number p, the list ends
// where the locator finds nothing, and the count is the number of elements.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "locate_model.h"
#include "records/locate.h"
#include "records/marks.h"
#include "records/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const int32_t f = input.number();
    const int32_t v = input.number();
    if (input.restSize() > static_cast<size_t>(INT32_MAX) - 2)
        return 0;
    const char *record = input.rest();
    const int32_t n = static_cast<int32_t>(input.restSize());

    const MvList list = mvListOf(record, n, f, v);
    FUZZ_CHECK(list.start >= 0 && list.length >= 0 && list.start <= n - list.length, "list (%d, %d) outside %d bytes",
               list.start, list.length, n);

    // Element p of the list against the locator's part number p.
    auto located = [&](int32_t p) {
        ModelRange range{-1, -1};
        if (v == 0)
            mvLocate(record, n, f, p, 0, &range.start, &range.length);
        else
            mvLocate(record, n, f, v, p, &range.start, &range.length);
        return range;
    };

    MvCursor cursor = mvFirst(list);
    int32_t elements = 0;
    int32_t start = 0;
    int32_t length = 0;
    while (mvNext(record, list, &cursor, &start, &length)) {
        ++elements;
        FUZZ_CHECK(elements <= n + 1, "more than %d elements in %d bytes", n + 1, n);
        const ModelRange want = located(elements);
        FUZZ_CHECK(start == want.start && length == want.length, "numbers %d,%d element %d: (%d, %d), locator (%d, %d)",
                   f, v, elements, start, length, want.start, want.length);
    }
    if (elements > 0) {
        const ModelRange after = located(elements + 1);
        FUZZ_CHECK(after.start == 0 && after.length == 0, "numbers %d,%d: the locator has element %d past the list", f,
                   v, elements + 1);
    }

    // Field and value both 0 count the fields of the record instead.
    const int32_t count = mvCount(record, n, f, v);
    const int32_t expected = f == 0 && v == 0
                                 ? (n == 0 ? 0 : static_cast<int32_t>(modelSplit(record, {0, n}, kFieldMark).size()))
                                 : elements;
    FUZZ_CHECK(count == expected, "numbers %d,%d: count %d, expected %d", f, v, count, expected);
    return 0;
}
