// Handles on the channels' message queues, kept open from call to call:
// opening a queue maps its whole object, which costs more than a round trip.
// An object is mapped only when it is trusted (mq_trust.h) and holds a queue
// of the layout this build knows; the mapping is made from the very file
// that was judged. Used by one thread at a time, as a backend runs one call
// at a time.
#ifndef ZOROVUDI_MQ_QUEUES_H
#define ZOROVUDI_MQ_QUEUES_H

#include <sys/types.h>

#include <cstddef>

#include "mq_identity.h"
#include "mq_segment.h"

enum class MqOpen {
    open,
    unsettled, // its creator has not finished setting it up: try again soon
    refused,   // not trusted (mq_trust.h); why[] says whose it is
    failed,    // why[] says why
};

// Room for what a failed open says.
constexpr size_t kMqWhySize = 768;

// The queue that `name` denotes now, in *segment, and its identity. A handle
// kept from an earlier call is used only while the name still denotes the
// same object, so a server that re-creates its queues is found at the next
// call; with `known`, a kept handle on that object is used without looking
// the name up again.
// *mode (if given) gets the object's permission bits.
MqOpen mqOpenQueue(const char *name, const MqIdentity *known, const MqSegment **segment, MqIdentity *identity,
                   char *why, mode_t *mode = nullptr) noexcept;

// Drops the handle on `name`, if any: after a queue error the next call opens
// the queue afresh.
void mqForgetQueue(const char *name) noexcept;

#endif
