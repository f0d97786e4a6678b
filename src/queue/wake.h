// Waking a peer that waits in one of a queue's condition variables, as the
// library's send and receive do, without ever blocking in the C library.
//
// glibc's process-shared condition variables are not safe against a
// participant killed inside them: a waiter killed while it held a reference
// to its group makes every later signal that must close that group wait for
// it for good, and a process killed inside a signal leaves the variable's
// internal lock taken. pthread_cond_signal would then block with no way out.
// So the variable's words are read first, and it is signalled only when no
// signal could have to wait; otherwise the wake is deferred, and the caller
// tries again a little later (a live participant leaves such a state within
// microseconds; a dead one never does, and then no process can wake that
// peer any more, the library included).
#ifndef ZOROVUDI_QUEUE_WAKE_H
#define ZOROVUDI_QUEUE_WAKE_H

#include "pure/no_server_headers.h"

#include <pthread.h>

enum class MqWake {
    woken,    // signalled, or nobody waits in it
    deferred, // a signal could have had to wait: not sent
};

MqWake mqWakeOne(pthread_cond_t *condition) noexcept;

// Whether a signal now could have to wait (what mqWakeOne looks at).
bool mqSignalCouldBlock(const pthread_cond_t *condition) noexcept;

#endif
