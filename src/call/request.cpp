#include "call/request.h"

#include <cstring>

namespace {

// Byte by byte, so the record is little-endian on any host and any offset.
void putWord(char *out, uint32_t word)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((word >> (8 * i)) & 0xFFu);
    }
}

uint32_t getWord(const char *in)
{
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        word |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    return word;
}

} // namespace

uint64_t callRequestSize(const CallSegment segments[kCallSegmentCount])
{
    uint64_t size = kCallRequestFixedBytes;
    for (int i = 0; i < kCallSegmentCount; ++i) {
        size += segments[i].length;
    }
    return size;
}

uint64_t packCallRequest(char *out, const CallSegment segments[kCallSegmentCount], int32_t integer1, int32_t integer2)
{
    char *p = out;
    putWord(p, static_cast<uint32_t>(callRequestSize(segments)));
    p += 4;
    for (int i = 0; i < kCallSegmentCount; ++i) {
        putWord(p, segments[i].length);
        p += 4;
        if (segments[i].length != 0) {
            std::memcpy(p, segments[i].data, segments[i].length);
            p += segments[i].length;
        }
    }
    putWord(p, static_cast<uint32_t>(integer1));
    p += 4;
    putWord(p, static_cast<uint32_t>(integer2));
    p += 4;
    return static_cast<uint64_t>(p - out);
}

bool decodeCallRequest(const char *data, size_t size, CallRequestView *out)
{
    if (size < kCallRequestFixedBytes || getWord(data) != size) {
        return false;
    }
    // Every step checks the room left before reading, in size_t, so a length
    // word near 2^32 can neither wrap the sum nor move the cursor past the end.
    size_t offset = 4;
    for (int i = 0; i < kCallSegmentCount; ++i) {
        if (size - offset < 4) {
            return false;
        }
        const uint32_t length = getWord(data + offset);
        offset += 4;
        if (size - offset < length) {
            return false;
        }
        out->segments[i].data = data + offset;
        out->segments[i].length = length;
        offset += length;
    }
    if (size - offset != 8) {
        return false;
    }
    out->integer1 = static_cast<int32_t>(getWord(data + offset));
    out->integer2 = static_cast<int32_t>(getWord(data + offset + 4));
    return true;
}
