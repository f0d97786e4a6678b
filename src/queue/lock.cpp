#include "queue/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The largest thread id Linux hands out (pid_max is at most 2^22).
constexpr int kMaxThreadId = 4194304;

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

pid_t mqLockHolder(const pthread_mutex_t *mutex) noexcept
{
    if (lockWord(mutex) == 0)
        return 0;
    // Whatever another process wrote there: only a thread id is one.
    const int owner = __atomic_load_n(&mutex->__data.__owner, __ATOMIC_ACQUIRE);
    return owner > 0 && owner <= kMaxThreadId ? owner : 0;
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

MqLock mqTryLockQueue(pthread_mutex_t *mutex) noexcept
{
    switch (pthread_mutex_trylock(mutex)) {
    case 0:
        return MqLock::acquired;
    case EBUSY:
        return MqLock::busy;
    case EOWNERDEAD:
        // Ours now, over data its dead holder may have left half changed:
        // let go without marking it consistent, so that nobody uses it again.
        pthread_mutex_unlock(mutex);
        return MqLock::ownerDied;
    default:
        return MqLock::failed;
    }
}

void mqUnlockQueue(pthread_mutex_t *mutex) noexcept
{
    pthread_mutex_unlock(mutex);
}
