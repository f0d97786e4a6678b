/*
 * Turns decimal text into an int32_t with strtol, telling malformed text from numbers out of
 * range; *out is written only on success.
 */
#include "records/int32.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

IntReadStatus mvReadInt32(const char *text, char terminator, int32_t *out)
{
    if (*text == '\0')
        return IntReadStatus::syntax;

    char *end = nullptr;
    // strtol touches errno only on failure, so an ERANGE left by an earlier call would reject a
    // good number.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text)
        return IntReadStatus::syntax;
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX)
        return IntReadStatus::range;

    while (*end != '\0' && *end != terminator && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end != '\0' && *end != terminator)
        return IntReadStatus::syntax;

    *out = static_cast<int32_t>(parsed);
    return IntReadStatus::ok;
}
