// Handles on the channels' message queues, kept open from call to call:
// opening a queue maps its whole segment, which costs more than a round trip.
// Used by one thread at a time, as a backend runs one call at a time.
#ifndef ZOROVUDI_MQ_QUEUES_H
#define ZOROVUDI_MQ_QUEUES_H

#include <csignal>

#include <boost/interprocess/ipc/message_queue.hpp>

// Waits are cut into slices this long so that a pending interrupt is seen
// without the round trip ever busy-looping.
constexpr long kMqWaitSliceMs = 100;

// The handle on the queue that `name` denotes now. A handle kept from an
// earlier call is used only while the name still denotes the same object, so
// a server that re-creates its queues is found at the next call. Throws the
// library's interprocess_exception when the queue cannot be opened; gives
// nullptr when interruptPending was set while it waited for a queue whose
// creator has not finished setting it up.
boost::interprocess::message_queue *mqOpenQueue(const char *name,
                                                const volatile std::sig_atomic_t *interruptPending);

// Drops the handle on `name`, if any: after a queue error the next call opens
// the queue afresh.
void mqForgetQueue(const char *name) noexcept;

#endif
