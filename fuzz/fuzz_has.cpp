// Whether a field holds a value: true exactly when the model's split of the
// field has that value, for the value read from the input and for each value
// the field holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "locate_model.h"
#include "records/has.h"
#include "records/marks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const int32_t f = input.number();
    std::string needle(input.byte() % 16, '\0');
    for (char &c : needle)
        c = static_cast<char>(input.byte());
    if (input.restSize() > static_cast<size_t>(INT32_MAX) - 2)
        return 0;
    const char *record = input.rest();
    const int32_t n = static_cast<int32_t>(input.restSize());

    std::vector<std::string> values;
    const ModelRange field = f < 0 ? ModelRange{0, 0} : modelLocate(record, n, f == 0 ? 1 : f, 0, 0);
    if (field.length > 0)
        for (const ModelRange &part : modelSplit(record, field, kValueMark))
            values.emplace_back(record + part.start, static_cast<size_t>(part.length));

    auto has = [&](const std::string &value) {
        return mvHasValue(record, n, f, value.data(), static_cast<int32_t>(value.size()));
    };
    bool expected = false;
    for (const std::string &value : values) {
        expected = expected || value == needle;
        FUZZ_CHECK(has(value), "field %d: a value of %zu bytes it holds is not found", f, value.size());
    }
    FUZZ_CHECK(has(needle) == expected, "field %d: %zu-byte value %s", f, needle.size(),
               expected ? "held but not found" : "found but not held");
    return 0;
}
