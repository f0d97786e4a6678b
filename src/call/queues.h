// One of a channel's message queues, mapped. Opening a queue maps its whole
// object, which costs more than a round trip, so a mapping is kept from call
// to call (call/kept.h) and looked at again at every call: it is used only
// while the queue's name still denotes the mapped object, at the size it was
// mapped with, and that object is trusted now (call/trust.h: its owner and
// mode as they are, judged by the setting as it stands). An object is mapped
// only when it is trusted and holds a queue of the layout this build knows;
// the mapping is made from the very file that was judged, and is guarded
// against the object shrinking under it (call/guard.h).
#ifndef ZOROVUDI_CALL_QUEUES_H
#define ZOROVUDI_CALL_QUEUES_H

#include "pure/no_server_headers.h"

#include <sys/types.h>

#include <cstddef>

#include "call/guard.h"
#include "call/identity.h"
#include "call/trust.h"
#include "queue/segment.h"

struct MqMappedQueue {
    void *mapping; // nullptr: not mapped
    size_t size;
    MqGuard guard;
    MqIdentity identity;
    mode_t mode; // permission bits
    gid_t group;
    MqSegment segment;
};

// How the object behind a kept mapping was found at this open.
enum class MqFound {
    asKept,     // the same object, unchanged: the mapping is used as it is
    fresh,      // mapped now (first use, or the name denotes another object)
    changedHere // the same object, resized or truncated under the mapping
};

// Makes *queue the queue that `name` denotes now: the kept mapping when it
// still is that, else a new one. *found (if given) says which. notYet while
// its creator has not finished setting it up.
MqAccess mqOpenQueue(const char *name, MqMappedQueue *queue, char *why, MqFound *found = nullptr) noexcept;

// For a long wait, between its slices: granted while the object that name
// denotes is still the mapped one, unchanged, and trusted; refused when it is
// no longer trusted; failed, with why[], when it was removed, made anew or
// resized.
MqAccess mqRecheckQueue(const char *name, const MqMappedQueue &queue, char *why) noexcept;

// Lets the mapping go (the queue and its messages stay); safe on one that
// is not mapped.
void mqCloseQueue(MqMappedQueue *queue) noexcept;

#endif
