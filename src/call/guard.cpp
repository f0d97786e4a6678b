#include "call/guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstdint>

namespace {

// A backend keeps a few mappings for each channel it keeps (call/kept.h).
constexpr int kMaxGuarded = 256;

struct Guarded {
    uintptr_t base;
    size_t size; // 0: a free slot
    volatile sig_atomic_t faulted;
};

Guarded guarded[kMaxGuarded];
struct sigaction previous;
bool installed = false;

void onBusError(int signal, siginfo_t *info, void *context)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Guarded &g : guarded) {
        if (g.size != 0 && at >= g.base && at - g.base < g.size) {
            // mmap is a plain system call, safe here. Should it fail, the
            // access faults again and ends the process as it would have.
            if (mmap(reinterpret_cast<void *>(g.base), g.size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
                g.faulted = 1;
            return;
        }
    }
    // Not ours: the access faults again, under the handler from before.
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    sigaction(SIGBUS, &previous, nullptr);
}

bool install()
{
    if (installed)
        return true;
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previous) != 0)
        return false;
    installed = true;
    return true;
}

} // namespace

MqGuard mqGuardMapping(void *base, size_t size) noexcept
{
    if (size == 0 || !install())
        return kMqNoGuard;
    for (int i = 0; i < kMaxGuarded; ++i) {
        Guarded &g = guarded[i];
        if (g.size == 0) {
            g.faulted = 0;
            g.base = reinterpret_cast<uintptr_t>(base);
            __atomic_store_n(&g.size, size, __ATOMIC_RELEASE);
            return i;
        }
    }
    return kMqNoGuard;
}

void mqUnguardMapping(MqGuard guard) noexcept
{
    if (guard >= 0 && guard < kMaxGuarded)
        __atomic_store_n(&guarded[guard].size, 0, __ATOMIC_RELEASE);
}

bool mqMappingFaulted(MqGuard guard) noexcept
{
    return guard >= 0 && guard < kMaxGuarded && guarded[guard].faulted != 0;
}
