// Taking a queue's mutex without ever blocking for good. The library's mutex
// is a plain process-shared pthread mutex, not a robust one: a process that
// dies holding it leaves it locked, and a plain lock would then wait for ever.
// Here it is taken only with timed waits in short pieces, and between pieces
// the holder that glibc records in it is looked up.
#ifndef ZOROVUDI_MQ_LOCK_H
#define ZOROVUDI_MQ_LOCK_H

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#include <time.h>

// Monotonic clock, in nanoseconds, and a time on it as the system's waits
// take it.
int64_t mqNowNs() noexcept;
timespec mqTimespecAt(int64_t ns) noexcept;

// One pause of a loop that watches a word another process writes.
inline void mqCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

enum class MqLock {
    acquired,
    busy,      // a live holder kept it until the time given
    abandoned, // its holder no longer exists
    failed,    // the mutex is not usable (the system's lock call failed)
};

// Takes the mutex, waiting at most until untilNs (monotonic) for a live
// holder. *holder is set to the holder found dead for abandoned.
MqLock mqLockQueue(pthread_mutex_t *mutex, int64_t untilNs, pid_t *holder) noexcept;

void mqUnlockQueue(pthread_mutex_t *mutex) noexcept;

// The thread id of a holder that no longer exists, or 0 when the mutex is
// free, its holder lives or it cannot be told. Reads the mutex without
// taking it, so it never waits. A process in another PID namespace cannot be
// looked up: its mutexes must not be judged this way.
pid_t mqAbandonedBy(const pthread_mutex_t *mutex) noexcept;

// The thread id recorded as holding the mutex, 0 when it is free.
pid_t mqLockHolder(const pthread_mutex_t *mutex) noexcept;

// Whether no thread with this id runs any more: none exists, or only its
// zombie is left.
bool mqThreadGone(pid_t tid) noexcept;

#endif
