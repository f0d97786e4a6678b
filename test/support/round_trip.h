// A whole round trip over a channel's queues for tests and the round-trip
// benchmark, outside a backend: the call's steps (call/steps.h) one after
// another, sleeping between them, never interrupted, without the channel's
// locks or its count of owed replies.
#ifndef ZOROVUDI_TEST_ROUND_TRIP_H
#define ZOROVUDI_TEST_ROUND_TRIP_H

#include <cstdint>

// true: reply holds *replyLength bytes of reply; false: a failure text. The
// reply buffer holds at least kMqReplyLimit bytes.
bool mqCall(const char *channel, uint32_t *replyLength, const char *request, uint32_t requestLength,
            char *reply) noexcept;

#endif
