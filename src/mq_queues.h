// Handles on the channels' message queues, kept open from call to call:
// opening a queue maps its whole segment, which costs more than a round trip.
// Used by one thread at a time, as a backend runs one call at a time.
#ifndef ZOROVUDI_MQ_QUEUES_H
#define ZOROVUDI_MQ_QUEUES_H

#include <csignal>
#include <cstdint>
#include <stdexcept>

#include "mq_identity.h"
#include "mq_segment.h"

// Waits are cut into slices this long so that a pending interrupt is seen
// without the round trip ever busy-looping.
constexpr long kMqWaitSliceMs = 100;

// Whether the caller's interrupt flag (nullptr: none, never interrupted) is set.
inline bool mqInterruptRequested(const volatile std::sig_atomic_t *interruptPending)
{
    return interruptPending != nullptr && *interruptPending != 0;
}

// An object that the library would open but that holds no queue of the
// layout this build knows (made by a 32-bit build or another library
// version, or not a queue at all); what() says so.
struct MqLayoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The queue that `name` denotes now. A handle kept from an earlier call is
// used only while the name still denotes the same object, so a server that
// re-creates its queues is found at the next call; with `known`, a kept
// handle on that object is used without looking the name up again. Throws
// the library's interprocess_exception when the object cannot be opened and
// MqLayoutError when it holds no queue; gives nullptr when interruptPending
// was set while it waited for a queue whose creator has not finished setting
// it up. *identity (if given) is set to the object's identity.
const MqSegment *mqOpenQueue(const char *name, const volatile std::sig_atomic_t *interruptPending,
                             const MqIdentity *known = nullptr, MqIdentity *identity = nullptr);

// Drops the handle on `name`, if any: after a queue error the next call opens
// the queue afresh.
void mqForgetQueue(const char *name) noexcept;

#endif
