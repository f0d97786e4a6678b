// The request decoder on arbitrary bytes, and packing then decoding a request
// made from the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "call/request.h"
#include "fuzz_input.h"

namespace {

// A record that decodes is laid out exactly as the packer writes it, so
// packing its parts again must give back the same bytes.
void decodeArbitraryBytes(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    CallRequestView view;
    if (!decodeCallRequest(bytes, size, &view))
        return;

    const char *expectedData = bytes + 8;
    for (const CallSegment &segment : view.segments) {
        FUZZ_CHECK(segment.data == expectedData, "segment at offset %td, expected %td", segment.data - bytes,
                   expectedData - bytes);
        FUZZ_CHECK(segment.length <= size - static_cast<size_t>(segment.data - bytes),
                   "segment of %u bytes at offset %td passes the end of %zu bytes", segment.length,
                   segment.data - bytes, size);
        expectedData += segment.length + 4;
    }
    FUZZ_CHECK(callRequestSize(view.segments) == size, "segments add up to %llu, record has %zu bytes",
               static_cast<unsigned long long>(callRequestSize(view.segments)), size);

    std::vector<char> repacked(size);
    packCallRequest(repacked.data(), view.segments, view.integer1, view.integer2);
    FUZZ_CHECK(std::memcmp(repacked.data(), bytes, size) == 0, "repacking %zu decoded bytes differs", size);
}

// Cuts the input into two integers and four segments of lengths that the
// input also chooses, packs them and decodes the result.
void packThenDecode(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const int32_t integer1 = input.number();
    const int32_t integer2 = input.number();
    size_t cut[kCallSegmentCount];
    for (size_t &length : cut)
        length = input.byte();
    const char *payload = input.rest();
    size_t left = input.restSize();

    CallSegment segments[kCallSegmentCount];
    for (int i = 0; i < kCallSegmentCount; ++i) {
        const size_t length = i == kCallSegmentCount - 1 ? left : cut[i] % (left + 1);
        segments[i] = CallSegment{payload, static_cast<uint32_t>(length)};
        payload += length;
        left -= length;
    }

    const uint64_t expectedSize = callRequestSize(segments);
    std::vector<char> packed(expectedSize);
    FUZZ_CHECK(packCallRequest(packed.data(), segments, integer1, integer2) == expectedSize,
               "packer wrote other than %llu bytes", static_cast<unsigned long long>(expectedSize));

    CallRequestView view;
    FUZZ_CHECK(decodeCallRequest(packed.data(), packed.size(), &view), "a packed record of %zu bytes is refused",
               packed.size());
    FUZZ_CHECK(view.integer1 == integer1 && view.integer2 == integer2, "integers %d,%d came back as %d,%d", integer1,
               integer2, view.integer1, view.integer2);
    for (int i = 0; i < kCallSegmentCount; ++i) {
        FUZZ_CHECK(view.segments[i].length == segments[i].length &&
                       std::memcmp(view.segments[i].data, segments[i].data, segments[i].length) == 0,
                   "segment %d of %u bytes came back as %u other bytes", i + 1, segments[i].length,
                   view.segments[i].length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    decodeArbitraryBytes(data, size);
    packThenDecode(data, size);
    return 0;
}
