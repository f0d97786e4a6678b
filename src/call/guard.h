// Mappings of objects that another process may shrink under them. The owner
// of a queue or a channel's file can truncate it while it is mapped here, and
// every later touch of a page past the new end would raise SIGBUS and take
// the whole backend (and with it every session of the cluster) down. A
// guarded mapping is instead replaced, on its first such fault, by private
// zero pages over its whole range: the faulting access goes on, reading
// zeros and writing nowhere that matters, and the mapping is marked faulted,
// which the caller looks at after each use and then drops the mapping. The
// zeros are harmless to the queue steps: every count and index they read is
// checked before use, and a zero mutex or condition variable is a free one.
// A SIGBUS outside every guarded range goes to the handler that was there
// before, as if this module had none.
#ifndef ZOROVUDI_CALL_GUARD_H
#define ZOROVUDI_CALL_GUARD_H

#include "pure/no_server_headers.h"

#include <cstddef>

// A guarded mapping's slot; kMqNoGuard for none.
using MqGuard = int;
constexpr MqGuard kMqNoGuard = -1;

// Starts guarding [base, base + size), a mapping of size bytes; kMqNoGuard
// when every slot is taken (the caller then does not use the mapping).
MqGuard mqGuardMapping(void *base, size_t size) noexcept;

// Stops guarding it; call before unmapping.
void mqUnguardMapping(MqGuard guard) noexcept;

// Whether the object shrank under the mapping since it was guarded.
bool mqMappingFaulted(MqGuard guard) noexcept;

#endif
