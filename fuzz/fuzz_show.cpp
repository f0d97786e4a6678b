// The shown form of arbitrary bytes reads back as those bytes in both of its
// modes and holds no control byte (nor, escaped, any byte above 0x7F); and
// reading arbitrary text as a shown form either finds a malformed escape or
// gives a record whose shown form reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "fuzz_input.h"
#include "records/show.h"

namespace {

// Asks for the length first and allocates exactly that much, so a sanitizer can catch a writer
// that goes past its own measure. Each byte must take one to three bytes when shown: 20 bytes give
// 20 to 60.
std::unique_ptr<char[]> shown(const char *data, int32_t n, MvShowHighBytes high, int64_t *length)
{
    *length = mvShownLength(data, n, high);
    FUZZ_CHECK(*length >= n && *length <= 3 * static_cast<int64_t>(n), "shown length %lld of %d bytes",
               static_cast<long long>(*length), n);
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(*length)]);
    mvWriteShown(data, n, high, out.get());
    return out;
}

// Gives null for a malformed escape and then leaves *length alone. An empty record still gives a
// non-null pointer, so callers can tell the two apart.
std::unique_ptr<char[]> parsed(const char *text, int32_t n, int32_t *length)
{
    const MvParsed result = mvParsedLength(text, n);
    if (!result.ok) {
        // The offset must point at the escape byte itself, not at the byte after it that spoils
        // it.
        FUZZ_CHECK(result.errorOffset >= 0 && result.errorOffset < n && text[result.errorOffset] == kShownEscape,
                   "malformed escape reported at %d of %d", result.errorOffset, n);
        return nullptr;
    }
    FUZZ_CHECK(result.length >= 0 && result.length <= n, "record of %d bytes from %d", result.length, n);
    *length = result.length;
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(result.length)]);
    mvWriteParsed(text, n, out.get());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // At this limit the longest shown form is 3 * 1048576 = 3145728 bytes, so the casts of shown
    // lengths to int32_t below lose nothing.
    if (size > 1 << 20)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    const int32_t n = static_cast<int32_t>(size);

    for (MvShowHighBytes high : {MvShowHighBytes::escaped, MvShowHighBytes::utf8}) {
        int64_t length = 0;
        const std::unique_ptr<char[]> text = shown(bytes, n, high, &length);
        for (int64_t i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            FUZZ_CHECK(c >= 0x20 && c != 0x7F && (high == MvShowHighBytes::utf8 || c < 0x80),
                       "shown byte %lld is 0x%02X", static_cast<long long>(i), c);
        }
        int32_t back = 0;
        const std::unique_ptr<char[]> record = parsed(text.get(), static_cast<int32_t>(length), &back);
        FUZZ_CHECK(record != nullptr, "a shown form does not read back");
        // The length is compared first, so memcmp runs only when record holds all of the size
        // bytes it reads.
        FUZZ_CHECK(back == n && std::memcmp(record.get(), bytes, size) == 0, "the round trip changed %d bytes", n);
    }

    // The other direction: the input is now the text. Null needs no more work, as parsed() has
    // already checked the reported offset.
    int32_t length = 0;
    const std::unique_ptr<char[]> record = parsed(bytes, n, &length);
    if (record != nullptr) {
        int64_t shownLength = 0;
        const std::unique_ptr<char[]> again = shown(record.get(), length, MvShowHighBytes::utf8, &shownLength);
        int32_t back = 0;
        const std::unique_ptr<char[]> same = parsed(again.get(), static_cast<int32_t>(shownLength), &back);
        // Compares records, not texts: the input may spell a record differently from the form that
        // the writer gives it.
        FUZZ_CHECK(same != nullptr && back == length && std::memcmp(same.get(), record.get(), length) == 0,
                   "a record read from text does not round-trip");
    }
    return 0;
}
