// A queue's mutex, taken only by trying: the library's mutex is a plain
// process-shared pthread mutex, and a process that dies holding it leaves it
// locked for good, so no wait for it may ever block. A caller that finds it
// held sleeps in its own way and tries again, and looks up the holder that
// glibc records in it to tell a live one from a dead one.
#ifndef ZOROVUDI_QUEUE_LOCK_H
#define ZOROVUDI_QUEUE_LOCK_H

#include "pure/no_server_headers.h"

#include <pthread.h>
#include <sys/types.h>

enum class MqLock {
    acquired,
    busy,      // held by another thread
    ownerDied, // a robust mutex whose holder died: given up again, unusable
    failed,    // the system's lock call failed
};

// One try, never a wait. The mutex must be of the kind mqCheckLayout accepts.
MqLock mqTryLockQueue(pthread_mutex_t *mutex) noexcept;

void mqUnlockQueue(pthread_mutex_t *mutex) noexcept;

// The thread id of a holder that no longer exists, or 0 when the mutex is
// free, its holder lives or it cannot be told. Reads the mutex without
// taking it. A process in another PID namespace cannot be looked up: its
// mutexes must not be judged this way.
pid_t mqAbandonedBy(const pthread_mutex_t *mutex) noexcept;

// The thread id recorded as holding the mutex, 0 when it is free.
pid_t mqLockHolder(const pthread_mutex_t *mutex) noexcept;

// Whether no thread with this id runs any more: none exists, or only its
// zombie is left.
bool mqThreadGone(pid_t tid) noexcept;

#endif
