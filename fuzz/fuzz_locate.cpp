// The locator against the splitting model on arbitrary records and numbers.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "locate_model.h"
#include "records/locate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const int32_t f = input.number();
    const int32_t v = input.number();
    const int32_t s = input.number();
    // The locator takes a 32-bit length, so a longer record is skipped before the cast below could
    // change its size.
    if (input.restSize() > static_cast<size_t>(INT32_MAX))
        return 0;
    const char *record = input.rest();
    const int32_t n = static_cast<int32_t>(input.restSize());

    // No valid range is negative, so an output that the locator leaves unset fails the checks
    // below.
    int32_t start = -99;
    int32_t length = -99;
    mvLocate(record, n, f, v, s, &start, &length);
    const ModelRange expected = modelLocate(record, n, f, v, s);

    FUZZ_CHECK(start == expected.start && length == expected.length,
               "numbers %d,%d,%d on %d bytes: got (%d, %d), model (%d, %d)", f, v, s, n, start, length, expected.start,
               expected.length);
    // Holds even where locator and model agree on a wrong range. Comparing with n - length avoids
    // the overflow that start + length could have.
    FUZZ_CHECK(start >= 0 && length >= 0 && start <= n - length, "range (%d, %d) outside %d bytes", start, length, n);
    return 0;
}
