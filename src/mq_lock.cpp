#include "mq_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A timed lock wakes at once when the holder lets go; the piece only bounds
// how late a dead holder is noticed.
constexpr int64_t kLockPieceNs = 20 * 1000 * 1000;
// A holder that works keeps the mutex for well under a microsecond (a message
// count is visible just before its sender lets go): the lock word is watched
// that long before the timed wait, which sleeps in the kernel. Longer
// watching only burns the time of a holder that was preempted inside.
constexpr int kLockSpins = 64;

// The state letter of /proc/TID/stat, '?' when it cannot be read (hidden by
// hidepid, or gone in between).
char threadState(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return '?';
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return '?';
    text[n] = '\0';
    // "pid (comm) S ...": comm may hold anything, so look after the last ')'.
    const char *close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

int lockWord(const pthread_mutex_t *mutex)
{
    return __atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE);
}

} // namespace

int64_t mqNowNs() noexcept
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

timespec mqTimespecAt(int64_t ns) noexcept
{
    timespec at;
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
}

pid_t mqLockHolder(const pthread_mutex_t *mutex) noexcept
{
    return lockWord(mutex) == 0 ? 0 : __atomic_load_n(&mutex->__data.__owner, __ATOMIC_ACQUIRE);
}

bool mqThreadGone(pid_t tid) noexcept
{
    if (tid <= 0)
        return false;
    if (::kill(tid, 0) != 0 && errno == ESRCH)
        return true;
    const char state = threadState(tid);
    return state == 'Z' || state == 'X';
}

pid_t mqAbandonedBy(const pthread_mutex_t *mutex) noexcept
{
    const pid_t holder = mqLockHolder(mutex);
    if (holder == 0 || !mqThreadGone(holder))
        return 0;
    // glibc clears the holder before it frees the lock word: if both still
    // name it, the thread died holding the mutex rather than letting go and
    // leaving just now.
    return mqLockHolder(mutex) == holder ? holder : 0;
}

MqLock mqLockQueue(pthread_mutex_t *mutex, int64_t untilNs, pid_t *holder) noexcept
{
    int rc = pthread_mutex_trylock(mutex);
    if (rc == 0)
        return MqLock::acquired;
    if (rc != EBUSY)
        return MqLock::failed;
    for (int spin = 0; spin < kLockSpins; ++spin) {
        mqCpuRelax();
        if (lockWord(mutex) == 0) {
            rc = pthread_mutex_trylock(mutex);
            if (rc == 0)
                return MqLock::acquired;
            if (rc != EBUSY)
                return MqLock::failed;
        }
    }
    // The holder is looked up only once a piece has passed without the
    // mutex: a working holder lets go long before.
    for (bool pieceMissed = false;; pieceMissed = true) {
        if (pieceMissed) {
            if (const pid_t dead = mqAbandonedBy(mutex)) {
                *holder = dead;
                return MqLock::abandoned;
            }
        }
        const int64_t now = mqNowNs();
        if (now >= untilNs)
            return MqLock::busy;
        const timespec pieceEnd = mqTimespecAt(now + kLockPieceNs < untilNs ? now + kLockPieceNs : untilNs);
        rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &pieceEnd);
        if (rc == 0)
            return MqLock::acquired;
        if (rc != ETIMEDOUT)
            return MqLock::failed;
    }
}

void mqUnlockQueue(pthread_mutex_t *mutex) noexcept
{
    pthread_mutex_unlock(mutex);
}
