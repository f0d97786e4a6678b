// The integer reader against an independent reading of its contract: the
// first byte is the terminator, the rest (at most the 20 bytes an extractor
// converts) the text, ended by a zero byte as in the extractors' buffer.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "records/int32.h"
#include "records/notation.h"

namespace {

// What the old server reader gives, worked out by hand rather than by strtol:
// white space, one sign, digits; the range is checked before what follows;
// then white space up to the end or the terminator, and nothing else.
IntReadStatus expectedRead(const char *text, char terminator, int64_t *value)
{
    if (*text == '\0')
        return IntReadStatus::syntax;
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return IntReadStatus::syntax;
    int64_t magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Twenty digits can exceed 64 bits; anything past 2^31 is out of range anyway.
        if (magnitude <= INT64_C(1) << 32)
            magnitude = magnitude * 10 + (*p - '0');
    }
    *value = negative ? -magnitude : magnitude;
    if (*value < INT32_MIN || *value > INT32_MAX)
        return IntReadStatus::range;
    while (*p != '\0' && *p != terminator && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p != '\0' && *p != terminator)
        return IntReadStatus::syntax;
    return IntReadStatus::ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const char terminator = static_cast<char>(input.byte());
    if (input.restSize() > static_cast<size_t>(kConvertLimit))
        return 0;
    char buffer[kConvertBufferSize];
    std::memcpy(buffer, input.rest(), input.restSize());
    buffer[input.restSize()] = '\0';

    int32_t got = 0;
    const IntReadStatus status = mvReadInt32(buffer, terminator, &got);
    int64_t want = 0;
    const IntReadStatus expected = expectedRead(buffer, terminator, &want);

    FUZZ_CHECK(status == expected, "text \"%s\" terminator 0x%02x: status %d, expected %d", buffer,
               static_cast<unsigned char>(terminator), static_cast<int>(status), static_cast<int>(expected));
    if (status == IntReadStatus::ok)
        FUZZ_CHECK(got == want, "text \"%s\": read %d, expected %lld", buffer, got, static_cast<long long>(want));
    return 0;
}
