// Writing the application's time notation: the inverse of the time reader.
#ifndef ZOROVUDI_MV_NOTATION_H
#define ZOROVUDI_MV_NOTATION_H

#include <cstdint>

// The whole seconds of an interval (time in microseconds, days, months),
// truncated toward zero and counted as the server's extract(epoch from ...)
// counts them: a day is 86,400 s, twelve months a year of 365.25 days, the
// other months 30 days each. False when they leave the 32-bit range.
bool mvSecondsOfInterval(int64_t time, int32_t days, int32_t months, int32_t *seconds);

#endif
