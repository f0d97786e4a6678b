/*
 * Writes record bytes in a printable form and reads that form back. Marks become one shown
 * character each, bytes that would be ambiguous or unprintable become the escape character and two
 * hex digits, and the rest is copied. Each direction pairs a length function with a writer; the
 * writer checks no bounds, so its buffer needs the size that the length function gives for the
 * same input. Both halves of the showing pair decide through stepAt, which keeps length and output
 * in agreement.
 */
#include "records/show.h"

#include "records/marks.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool isControl(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// The length of the valid UTF-8 character at data[i], 0 when none starts
// there: the rules of RFC 3629, which the server checks text by (no overlong
// forms, no surrogates, nothing above U+10FFFF).
int32_t utf8CharacterAt(const unsigned char *data, int32_t n, int32_t i)
{
    const unsigned char lead = data[i];
    int32_t length;
    // These bounds hold for the second byte only and are narrowed for four leads: E0 80 would
    // begin an overlong form, ED A0 a surrogate, F0 80 an overlong form and F4 90 a character
    // above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only begin overlong two-byte forms, so the leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Keeps the reads below inside the data: E2 82 as the last two bytes needs length 3 with 2
    // left, and counts as no character.
    if (length > n - i)
        return 0;
    if (data[i + 1] < low || data[i + 1] > high)
        return 0;
    for (int32_t k = 2; k < length; ++k)
        if (data[i + k] < 0x80 || data[i + k] > 0xBF)
            return 0;
    return length;
}

// What the byte at data[i] becomes: a shown mark, an escape, or a run of
// bytes copied as they are (one byte, or a whole UTF-8 character).
struct Step {
    enum { mark, escape, copy } kind;
    char shown;     // for a mark
    int32_t length; // of the input consumed
};

Step stepAt(const unsigned char *data, int32_t n, int32_t i, MvShowHighBytes high)
{
    const unsigned char byte = data[i];
    // The mark bytes occur in no valid UTF-8 character, so taking them first never cuts into one.
    switch (byte) {
    case kFieldMark:
        return {Step::mark, kShownField, 1};
    case kValueMark:
        return {Step::mark, kShownValue, 1};
    case kSubvalueMark:
        return {Step::mark, kShownSubvalue, 1};
    }
    // The characters that stand for marks, and the escape character, are escaped when they are
    // content; reading them back would otherwise give marks or a broken escape.
    if (byte == kShownField || byte == kShownValue || byte == kShownSubvalue || byte == kShownEscape || isControl(byte))
        return {Step::escape, 0, 1};
    if (byte < 0x80)
        return {Step::copy, 0, 1};
    if (high == MvShowHighBytes::utf8) {
        const int32_t length = utf8CharacterAt(data, n, i);
        if (length > 0)
            return {Step::copy, 0, length};
    }
    // Consumes one byte even where a longer character was begun: E2 before a byte that cannot
    // continue it becomes ~E2, and the next byte is judged on its own.
    return {Step::escape, 0, 1};
}

int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Whether the ~ at shown[i] starts a whole escape.
bool escapeAt(const unsigned char *shown, int32_t n, int32_t i)
{
    // The length test comes first, so that the two digits are read only when they lie inside the
    // text.
    return n - i >= 3 && hexValue(shown[i + 1]) >= 0 && hexValue(shown[i + 2]) >= 0;
}

} // namespace

int64_t mvShownLength(const char *data, int32_t n, MvShowHighBytes high)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    // 64 bits wide because an escape triples a byte: 1,000,000,000 control bytes give
    // 3,000,000,000 characters, more than an int32_t holds.
    int64_t length = 0;
    for (int32_t i = 0; i < n;) {
        const Step step = stepAt(bytes, n, i, high);
        length += step.kind == Step::escape ? 3 : step.kind == Step::mark ? 1 : step.length;
        i += step.length;
    }
    return length;
}

void mvWriteShown(const char *data, int32_t n, MvShowHighBytes high, char *out)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    for (int32_t i = 0; i < n;) {
        const Step step = stepAt(bytes, n, i, high);
        switch (step.kind) {
        case Step::mark:
            *out++ = step.shown;
            break;
        case Step::escape:
            *out++ = kShownEscape;
            *out++ = kHexDigits[bytes[i] >> 4];
            *out++ = kHexDigits[bytes[i] & 0xF];
            break;
        case Step::copy:
            for (int32_t k = 0; k < step.length; ++k)
                *out++ = data[i + k];
            break;
        }
        i += step.length;
    }
}

MvParsed mvParsedLength(const char *shown, int32_t n)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(shown);
    int32_t length = 0;
    // length counts bytes of output and grows by one per round, whether the round takes one
    // character or the three of an escape.
    for (int32_t i = 0; i < n; ++length) {
        if (bytes[i] != kShownEscape) {
            ++i;
            continue;
        }
        if (!escapeAt(bytes, n, i))
            return {false, 0, i};
        i += 3;
    }
    return {true, length, 0};
}

void mvWriteParsed(const char *shown, int32_t n, char *out)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(shown);
    for (int32_t i = 0; i < n;) {
        switch (shown[i]) {
        case kShownField:
            *out++ = static_cast<char>(kFieldMark);
            ++i;
            break;
        case kShownValue:
            *out++ = static_cast<char>(kValueMark);
            ++i;
            break;
        case kShownSubvalue:
            *out++ = static_cast<char>(kSubvalueMark);
            ++i;
            break;
        // Relies on mvParsedLength having accepted the text, as neither the end nor a bad digit is
        // tested here. ~FE gives 15 << 4 | 14 = 0xFE.
        case kShownEscape:
            *out++ = static_cast<char>(hexValue(bytes[i + 1]) << 4 | hexValue(bytes[i + 2]));
            i += 3;
            break;
        default:
            *out++ = shown[i++];
            break;
        }
    }
}
