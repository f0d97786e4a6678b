#include "records/has.h"

#include "records/marks.h"
#include "records/values.h"

#include <cstring>

bool mvHasValue(const char *data, int32_t n, int32_t field, const char *value, int32_t length)
{
    const MvList list = mvListOf(data, n, field, 0);
    if (list.length == 0)
        return false;
    // A value holds no value mark, so the marks bound the candidates; memchr
    // finds each one faster than a block scan for a part this short.
    const char *from = data + list.start;
    const char *const end = from + list.length;
    while (true) {
        const void *mark = std::memchr(from, kValueMark, static_cast<size_t>(end - from));
        const char *stop = mark != nullptr ? static_cast<const char *>(mark) : end;
        if (stop - from == length && std::memcmp(from, value, static_cast<size_t>(length)) == 0)
            return true;
        if (stop == end)
            return false;
        from = stop + 1;
    }
}
