// The clock and the pause that the queue code's waits are measured with.
#ifndef ZOROVUDI_QUEUE_CLOCK_H
#define ZOROVUDI_QUEUE_CLOCK_H

#include "pure/no_server_headers.h"

#include <time.h>

#include <cstdint>

// Monotonic clock, in nanoseconds.
inline int64_t mqNowNs() noexcept
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The wall clock, in microseconds since the Unix epoch: for times an
// operator reads, shared by processes.
inline int64_t mqWallClockUs() noexcept
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// One pause of a loop that watches a word another process writes.
inline void mqCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

#endif
