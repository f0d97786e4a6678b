/*
 * Builds records as strings whose bytes depend only on the arguments. Filler letters are chosen by
 * the byte's position in the whole record, not in its field, so equal-length fields differ in
 * content. The callers' sizes drive the first two builders, while the third has a fixed shape with
 * all three kinds of mark.
 */
#include "sample_records.h"

#include "records/marks.h"

namespace {

// Deterministic letters, so every run reads the same bytes.
char letter(size_t i)
{
    return static_cast<char>('a' + (i * 7 + i / 26) % 26);
}

void appendLetters(std::string *out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out->push_back(letter(out->size()));
}

} // namespace

std::string sparseRecord(size_t bytes, int fields)
{
    std::string out;
    out.reserve(bytes);
    // Needs fields >= 1 and bytes >= fields - 1, or the unsigned subtraction wraps. For 100 bytes
    // in 3 fields this is (100 - 2) / 3 = 32, and the last field takes the remaining 34.
    const size_t contentPerField = (bytes - static_cast<size_t>(fields - 1)) / static_cast<size_t>(fields);
    for (int f = 1; f <= fields; ++f) {
        if (f > 1)
            out.push_back(static_cast<char>(kFieldMark));
        appendLetters(&out, f == fields ? bytes - out.size() : contentPerField);
    }
    return out;
}

std::string denseRecord(size_t bytes)
{
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) {
        out.push_back('a');
        out.push_back(static_cast<char>(kFieldMark));
    }
    return out;
}

std::string typicalRecord()
{
    const int kFields = 60;
    std::string out;
    for (int f = 1; f <= kFields; ++f) {
        if (f > 1)
            out.push_back(static_cast<char>(kFieldMark));
        if (f % 5 != 2) {
            appendLetters(&out, 20 + static_cast<size_t>(f % 17));
            continue;
        }
        for (int v = 1; v <= 3; ++v) {
            if (v > 1)
                out.push_back(static_cast<char>(kValueMark));
            // Fields 7, 17 and so on up to 57: each value becomes 12 letters, a subvalue mark and
            // 18 letters.
            if (f % 10 == 7) {
                appendLetters(&out, 12);
                out.push_back(static_cast<char>(kSubvalueMark));
            }
            appendLetters(&out, 18);
        }
    }
    return out;
}
