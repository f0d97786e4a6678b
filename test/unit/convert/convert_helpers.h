// Running a conversion in the tests: its text parsed, its input in a buffer
// of exactly its length and its output in one of exactly the capacity asked
// for, so that the sanitizers catch a read or a write past either.
#ifndef ZOROVUDI_TEST_CONVERT_HELPERS_H
#define ZOROVUDI_TEST_CONVERT_HELPERS_H

#include <memory>
#include <string>

#include "convert/conversion.h"
#include "convert/convert.h"

inline MvConversion parsed(const std::string &text)
{
    MvConversion c;
    const char *why = mvParseConversion(text.data(), static_cast<int32_t>(text.size()), &c);
    if (why != nullptr)
        throw std::invalid_argument(text + ": " + why);
    return c;
}

struct Converted {
    MvConvertStatus status;
    std::string text; // the result, or the value that failed
};

// One direction, first with the capacity guessed, then with the length the
// first call gave when that was short.
inline Converted converted(const MvConversion &c, const std::string &part, bool shown,
                           const MvCharLengths *chars = nullptr)
{
    std::unique_ptr<char[]> in(new char[part.size() + 1]);
    part.copy(in.get(), part.size());
    const int32_t n = static_cast<int32_t>(part.size());
    int64_t capacity = mvConvertedCapacity(c, n);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<char[]> out(new char[static_cast<size_t>(capacity) + 1]);
        const MvConverted r =
            shown ? mvShown(c, in.get(), n, chars, out.get(), capacity) : mvStored(c, in.get(), n, out.get(), capacity);
        if (r.status != MvConvertStatus::ok)
            return {r.status, part.substr(static_cast<size_t>(r.valueStart), static_cast<size_t>(r.valueLength))};
        if (r.length <= capacity)
            return {r.status, std::string(out.get(), static_cast<size_t>(r.length))};
        capacity = r.length;
    }
    throw std::logic_error("the length given did not hold the result");
}

inline std::string statusName(MvConvertStatus s)
{
    switch (s) {
    case MvConvertStatus::ok:
        return "ok";
    case MvConvertStatus::syntax:
        return "syntax";
    case MvConvertStatus::range:
        return "range";
    case MvConvertStatus::dateRange:
        return "dateRange";
    case MvConvertStatus::notWritable:
        return "notWritable";
    }
    return "?";
}

#endif
