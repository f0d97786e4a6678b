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

// The call's whole sequence (call/sequence.h) as a backend runs it: the
// channel's file locked and its count of owed replies kept, sleeping as the
// steps ask (on a cooperating server's word when there is one); only the
// cluster's own lock is left out. The same results as mqCall.
bool mqCallAsBackend(const char *channel, uint32_t *replyLength, const char *request, uint32_t requestLength,
                     char *reply) noexcept;

#endif
