// Reads a fuzzer's bytes from the front: numbers first, the rest as payload.
#ifndef ZOROVUDI_FUZZ_INPUT_H
#define ZOROVUDI_FUZZ_INPUT_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Stops the run with a message; libFuzzer saves the input that led here.
#define FUZZ_CHECK(condition, ...)                                                                                     \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "check failed: %s\n  ", #condition);                                                  \
            std::fprintf(stderr, __VA_ARGS__);                                                                         \
            std::fprintf(stderr, "\n");                                                                                \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    // One byte picks the kind of number, so that small part numbers, the
    // edges of the 32-bit range and arbitrary words are all easy to reach:
    //   0x00-0x7F  a small number from -1 to 8
    //   0x80-0xBF  an edge: INT_MIN, INT_MIN + 1, -2, -1, 0, 1, INT_MAX - 1, INT_MAX
    //   0xC0-0xFF  the next four bytes as a little-endian word
    int32_t number()
    {
        static const int32_t kEdges[] = {INT_MIN, INT_MIN + 1, -2, -1, 0, 1, INT_MAX - 1, INT_MAX};
        const uint8_t kind = byte();
        if (kind < 0x80)
            return static_cast<int32_t>(kind % 10) - 1;
        if (kind < 0xC0)
            return kEdges[kind % 8];
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word |= static_cast<uint32_t>(byte()) << (8 * i);
        return static_cast<int32_t>(word);
    }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // The bytes not yet read; they stay in the fuzzer's own exactly sized
    // buffer, so any read past their end is caught.
    const char *rest() const { return reinterpret_cast<const char *>(data_ + pos_); }
    size_t restSize() const { return size_ - pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

#endif
