// Conversions on arbitrary texts and values: the parser accepts what the
// model's patterns accept and reads its own canonical text back to itself;
// each direction gives what the model gives, in a buffer of exactly the
// length it asked for; a normal stored value comes back from its shown form;
// and sort keys order two values as the model compares them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "convert/convert.h"
#include "convert/sort_key.h"
#include "convert_model.h"
#include "fuzz_input.h"

namespace {

// Turns one fuzzer input into a conversion text, a character-length choice and a value of at most
// 256 bytes, and checks the conversion library against the model with them. The sort keys of the
// value's two halves are compared first, whatever the text is. A text that the parser takes is
// then formatted and parsed again, and the conversion runs in both directions through one helper
// that handles the buffers. Results that are normal stored values also make the trip to the shown
// form and back.
constexpr size_t kMaxText = 48;
constexpr size_t kMaxValue = 256;

// The text is empty unless status is ok.
struct Result {
    MvConvertStatus status;
    std::string text;
};

// Converts in at most two passes: the first in a buffer of the estimated capacity, the second in
// one of exactly the length the first reported. With an estimate of 10 and a result of 14, the
// second buffer has 14 bytes and must be enough. The character lengths matter only to the shown
// direction; mvStored does not get them.
Result run(const MvConversion &c, const std::string &value, bool shown, const MvCharLengths *chars)
{
    std::unique_ptr<char[]> in(new char[value.size() + 1]);
    value.copy(in.get(), value.size());
    const int32_t n = static_cast<int32_t>(value.size());
    int64_t capacity = mvConvertedCapacity(c, n);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<char[]> out(new char[static_cast<size_t>(capacity)]);
        const MvConverted r =
            shown ? mvShown(c, in.get(), n, chars, out.get(), capacity) : mvStored(c, in.get(), n, out.get(), capacity);
        FUZZ_CHECK(r.status == MvConvertStatus::ok || r.detail != nullptr, "a failure without a detail");
        if (r.status != MvConvertStatus::ok)
            return {r.status, ""};
        // A length above the capacity is a request for more room, not a result, so the buffer is
        // read only when the length fits.
        if (r.length <= capacity)
            return {r.status, std::string(out.get(), static_cast<size_t>(r.length))};
        FUZZ_CHECK(attempt == 0, "the length given (%lld) did not hold the result", static_cast<long long>(capacity));
        capacity = r.length;
    }
    // Not reached: the second pass either returns or fails the check on attempt.
    return {MvConvertStatus::ok, ""};
}

std::string sortKey(const std::string &part)
{
    std::unique_ptr<char[]> in(new char[part.size() + 1]);
    part.copy(in.get(), part.size());
    const int32_t n = static_cast<int32_t>(part.size());
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(mvSortKeyCapacity(n)) + 1]);
    // The key is written while the arguments are evaluated, so the string copies a finished
    // buffer.
    return std::string(out.get(), static_cast<size_t>(mvWriteSortKey(in.get(), n, out.get())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const size_t textLength = input.byte() % (kMaxText + 1);
    std::string text;
    // A short input ends the text early; without the restSize test, byte() would pad it with
    // zeros.
    for (size_t i = 0; i < textLength && input.restSize() > 0; ++i)
        text.push_back(static_cast<char>(input.byte()));
    const bool utf8 = (input.byte() & 1) != 0;
    const std::string value(input.rest(), input.restSize() < kMaxValue ? input.restSize() : kMaxValue);

    // Sort keys, on the value cut in two.
    const std::string a = value.substr(0, value.size() / 2);
    // The second half takes the odd byte: 5 bytes are cut into 2 and 3.
    const std::string b = value.substr(value.size() / 2);
    // compare orders bytes as unsigned and puts a prefix first. Only the sign of its result is
    // defined, so it is reduced to -1, 0 or 1 before it meets the model's.
    const int byKey = sortKey(a).compare(sortKey(b));
    const int want = modelCompareRight(a, b);
    FUZZ_CHECK((byKey < 0   ? -1
                : byKey > 0 ? 1
                            : 0) == want,
               "sort keys of %zu and %zu bytes compare %d, model %d", a.size(), b.size(), byKey, want);

    MvConversion c;
    // A null result means the text was taken; otherwise it is the reason for refusing it, and c is
    // not used.
    const char *why = mvParseConversion(text.data(), static_cast<int32_t>(text.size()), &c);
    ModelConversion model;
    const bool modelled = modelParse(text, &model);
    FUZZ_CHECK((why == nullptr) == modelled, "\"%s\": parser %s, model %s", text.c_str(),
               why == nullptr ? "takes it" : why, modelled ? "takes it" : "refuses it");
    if (why != nullptr)
        return 0;
    char canonical[kConversionTextBufferSize];
    const int32_t length = mvFormatConversion(c, canonical);
    FUZZ_CHECK(model.canonical == std::string(canonical, length), "\"%s\" reads as \"%s\", model \"%s\"", text.c_str(),
               canonical, model.canonical.c_str());
    MvConversion again;
    FUZZ_CHECK(mvParseConversion(canonical, length, &again) == nullptr, "\"%s\" does not read back", canonical);
    char twice[kConversionTextBufferSize];
    // Formatting must be a fixed point: the canonical text, parsed and formatted again, gives the
    // same bytes.
    FUZZ_CHECK(std::string(twice, mvFormatConversion(again, twice)) == canonical, "\"%s\" reads back otherwise",
               canonical);

    MvCharLengths lengths;
    std::vector<int> modelLengths;
    if (utf8) {
        for (int byte = 0; byte < 256; ++byte) {
            // The lead byte decides: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4.
            // Continuation bytes, 0x80 to 0xBF, count as 1.
            lengths.of[byte] = static_cast<uint8_t>(byte < 0xC0 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4);
            modelLengths.push_back(lengths.of[byte]);
        }
    }
    for (const bool shown : {true, false}) {
        const Result got = run(c, value, shown, utf8 ? &lengths : nullptr);
        const ModelResult expected = modelConvert(model, value, shown, modelLengths);
        // Statuses are compared as numbers, so both enumerations must keep the same values in
        // step.
        FUZZ_CHECK(static_cast<int>(got.status) == static_cast<int>(expected.status),
                   "%s, %s of %zu bytes: status %d, model %d", canonical, shown ? "shown" : "stored", value.size(),
                   static_cast<int>(got.status), static_cast<int>(expected.status));
        // Also holds after a failure, where run gives an empty text and the model must too.
        FUZZ_CHECK(got.text == expected.text, "%s, %s of %zu bytes: \"%s\", model \"%s\"", canonical,
                   shown ? "shown" : "stored", value.size(), got.text.c_str(), expected.text.c_str());
        if (got.status != MvConvertStatus::ok)
            continue;
        // A stored value: in its normal form, and it comes back from its shown form.
        const std::string stored = shown ? value : got.text;
        if (!shown)
            FUZZ_CHECK(modelNormal(model, stored), "%s stores \"%s\", not in its normal form", canonical,
                       stored.c_str());
        // The way back is promised only for a normal value and a writable conversion; other shown
        // forms may lose what storing would need.
        if (modelNormal(model, stored) && mvConversionWritable(c)) {
            // The shown pass already has the shown form in got; the stored pass has to make it
            // here.
            const Result seen = shown ? got : run(c, stored, true, nullptr);
            FUZZ_CHECK(seen.status == MvConvertStatus::ok, "%s cannot show its own \"%s\"", canonical, stored.c_str());
            const Result back = run(c, seen.text, false, nullptr);
            FUZZ_CHECK(back.status == MvConvertStatus::ok && back.text == stored,
                       "%s: \"%s\" shows as \"%s\", which stores as \"%s\"", canonical, stored.c_str(),
                       seen.text.c_str(), back.text.c_str());
        }
    }
    return 0;
}
