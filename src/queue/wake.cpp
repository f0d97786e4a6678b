#include "queue/wake.h"

#include <gnu/libc-version.h>

#include <cstdint>
#include <cstdio>

namespace {

// The words of glibc's condition variable that tell whether
// pthread_cond_signal can wait: the internal lock in the two low bits of
// __g1_orig_size, the waiter sequence whose low bit names the second group,
// the sizes of the groups and their references (a waiter's reference, in
// steps of 2, above a flag bit). Group references, and the signal's wait for
// them, exist from glibc 2.25 to 2.40; later ones only have the lock.
unsigned load(const unsigned *word)
{
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

bool hasGroupReferences()
{
    static const bool has = [] {
        int major = 0;
        int minor = 0;
        return std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) == 2 && major == 2 && minor >= 25 &&
               minor <= 40;
    }();
    return has;
}

} // namespace

bool mqSignalCouldBlock(const pthread_cond_t *condition) noexcept
{
    const auto &data = condition->__data;
    const unsigned waiters = load(&data.__wrefs) >> 3;
    if (waiters == 0)
        return false; // the signal returns at once
    if ((load(&data.__g1_orig_size) & 3) != 0)
        return true; // its internal lock is taken
    if (!hasGroupReferences())
        return false;
    const uint64_t sequence = __atomic_load_n(&data.__wseq.__value64, __ATOMIC_ACQUIRE);
    const unsigned g1 = static_cast<unsigned>(sequence & 1) ^ 1;
    // With signals still owed to the first group the signal goes there at
    // once; otherwise it closes that group and waits for its references.
    if (load(&data.__g_size[g1]) != 0)
        return false;
    return (load(&data.__g_refs[g1]) >> 1) != 0;
}

MqWake mqWakeOne(pthread_cond_t *condition) noexcept
{
    if (mqSignalCouldBlock(condition))
        return MqWake::deferred;
    pthread_cond_signal(condition);
    return MqWake::woken;
}
