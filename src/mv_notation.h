// Writing the application's time notation: the inverse of the time reader.
#ifndef ZOROVUDI_MV_NOTATION_H
#define ZOROVUDI_MV_NOTATION_H

#include <cstdint>

// The whole seconds of an interval (time in microseconds, days, months),
// truncated toward zero, a day counted as 86,400 s and a month as 30 days, as
// the server compares intervals: the time reader's interval of that many
// seconds equals the one given, to the second. False when they leave the
// 32-bit range.
bool mvSecondsOfInterval(int64_t time, int32_t days, int32_t months, int32_t *seconds);

#endif
