// The date-time reader on arbitrary texts of up to the 20 bytes an extractor
// converts: it never overflows (the sanitizers catch a float-to-integer or
// multiplication overflow) and, when it succeeds, gives a midnight of the day
// that the leading number names.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "records/notation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > static_cast<size_t>(kConvertLimit))
        return 0;
    char buffer[kConvertBufferSize];
    std::memcpy(buffer, data, size);
    buffer[size] = '\0';

    int64_t usecs = 0;
    const bool ok = mvReadDatetime(buffer, &usecs);

    // The day difference as the contract states it: strtod reads what atof
    // reads, and the subtraction is in double precision.
    const double days = std::trunc(std::strtod(buffer, nullptr) - static_cast<double>(kDayOffset));
    const double lastDay = static_cast<double>(INT64_MAX / kUsecsPerDay);
    const bool fits = std::fabs(days) <= lastDay;
    FUZZ_CHECK(ok == fits, "text \"%s\": ok %d, day difference %g", buffer, ok, days);
    if (!ok)
        return 0;
    FUZZ_CHECK(usecs % kUsecsPerDay == 0, "text \"%s\": %lld is not a midnight", buffer, static_cast<long long>(usecs));
    FUZZ_CHECK(usecs / kUsecsPerDay == static_cast<int64_t>(days), "text \"%s\": day %lld, expected %g", buffer,
               static_cast<long long>(usecs / kUsecsPerDay), days);
    return 0;
}
