/*
 * Opens a named queue into the caller's MqMappedQueue and keeps that mapping usable from one call
 * to the next. mqOpenQueue compares what the name denotes now with what was stored at mapping
 * time, and either hands the mapping back or closes it and has mapQueue open, check and map anew.
 * mqRecheckQueue compares the same things during a wait but leaves the mapping alone, so closing
 * it stays with the caller.
 */
#include "call/queues.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "call/trust.h"

namespace {

MqAccess failure(char *why, const char *text)
{
    std::snprintf(why, kMqWhySize, "%s", text);
    return MqAccess::failed;
}

// The library's segment state, the object's first word, read from the file
// without mapping it: 0 or 1 while its creator sets it up.
bool settled(int fd, uint64_t size)
{
    uint32_t state = 0;
    if (size < sizeof state)
        return false;
    // A short or failed read counts as not set up yet, so the caller is told notYet rather than
    // given an error.
    return ::pread(fd, &state, sizeof state, 0) == static_cast<ssize_t>(sizeof state) && state > 1;
}

MqAccess refusal(const MqObjectStat &status, MqTrust trust, char *why)
{
    mqDescribeRefusal(status.owner, status.mode, trust, why, kMqWhySize);
    return MqAccess::refused;
}

// Opens, judges and maps the object (mqOpenTrusted) and checks its layout.
MqAccess mapQueue(const char *name, MqMappedQueue *queue, char *why)
{
    MqObjectStat status;
    MqTrust trust = MqTrust::trusted;
    int error = 0;
    const int fd = mqOpenTrusted(name, O_RDWR | O_NONBLOCK, &status, &trust, &error);
    // A refusal also comes back as a negative descriptor; error explains the failure only while
    // trust still reads trusted.
    if (fd < 0)
        return trust != MqTrust::trusted ? refusal(status, trust, why) : failure(why, std::strerror(error));
    if (!settled(fd, status.size)) {
        ::close(fd);
        return MqAccess::notYet;
    }
    void *base = mmap(nullptr, status.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before close, which may overwrite errno; the mapping itself outlives the descriptor.
    error = errno;
    ::close(fd);
    if (base == MAP_FAILED)
        return failure(why, std::strerror(error));
    // Guarded before mqCheckLayout reads through the mapping, since the object can shrink during
    // that read.
    const MqGuard guard = mqGuardMapping(base, status.size);
    if (guard == kMqNoGuard) {
        munmap(base, status.size);
        return failure(why, "too many queues mapped in this process");
    }
    MqSegment segment;
    MqLayout layout = mqCheckLayout(static_cast<char *>(base), status.size, &segment);
    // A fault during the check voids its verdict, even an ok one.
    if (mqMappingFaulted(guard))
        layout = MqLayout::tooSmall;
    if (layout != MqLayout::ok) {
        mqUnguardMapping(guard);
        munmap(base, status.size);
        if (layout == MqLayout::unsettled)
            return MqAccess::notYet;
        return failure(why, mqLayoutProblem(layout));
    }
    *queue = MqMappedQueue{base,         status.size, guard, status.identity, static_cast<mode_t>(status.mode & 07777),
                           status.group, segment};
    return MqAccess::granted;
}

} // namespace

MqAccess mqOpenQueue(const char *name, MqMappedQueue *queue, char *why, MqFound *found) noexcept
{
    MqFound how = MqFound::fresh;
    if (queue->mapping != nullptr) {
        MqObjectStat now;
        const bool there = mqStatObject(name, &now);
        if (there && now.identity == queue->identity) {
            if (now.size == queue->size && !mqMappingFaulted(queue->guard)) {
                // Trust is judged again at every call, on the object as it is.
                const MqTrust trust = mqJudge(now.owner, now.mode);
                if (trust != MqTrust::trusted) {
                    mqCloseQueue(queue);
                    return refusal(now, trust, why);
                }
                queue->mode = now.mode & 07777;
                queue->group = now.group;
                if (found != nullptr)
                    *found = MqFound::asKept;
                return MqAccess::granted;
            }
            // Same object, but another size or a fault: one mapped at 8192 bytes and now 4096 long
            // is unmapped and opened afresh, with changedHere reported.
            how = MqFound::changedHere;
        }
        mqCloseQueue(queue);
    }
    // Set before mapQueue runs, so it is written even when that fails; a refusal of the kept
    // mapping above leaves it untouched.
    if (found != nullptr)
        *found = how;
    return mapQueue(name, queue, why);
}

MqAccess mqRecheckQueue(const char *name, const MqMappedQueue &queue, char *why) noexcept
{
    MqObjectStat now;
    if (!mqStatObject(name, &now))
        return failure(why, "was removed while the call waited");
    if (!(now.identity == queue.identity))
        return failure(why, "was made anew while the call waited");
    if (now.size != queue.size || mqMappingFaulted(queue.guard))
        return failure(why, "was truncated or resized while the call waited");
    const MqTrust trust = mqJudge(now.owner, now.mode);
    if (trust != MqTrust::trusted)
        return refusal(now, trust, why);
    return MqAccess::granted;
}

void mqCloseQueue(MqMappedQueue *queue) noexcept
{
    if (queue->mapping == nullptr)
        return;
    // The guard goes first, while the address range is still this mapping's; after munmap another
    // mapping may take it.
    mqUnguardMapping(queue->guard);
    munmap(queue->mapping, queue->size);
    queue->mapping = nullptr;
    queue->guard = kMqNoGuard;
}
