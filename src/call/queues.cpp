#include "call/queues.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "call/trust.h"

namespace {

MqOpen failure(char *why, const char *text)
{
    std::snprintf(why, kMqWhySize, "%s", text);
    return MqOpen::failed;
}

// The library's segment state, the object's first word, read from the file
// without mapping it: 0 or 1 while its creator sets it up.
bool settled(int fd, uint64_t size)
{
    uint32_t state = 0;
    if (size < sizeof state)
        return false;
    return ::pread(fd, &state, sizeof state, 0) == static_cast<ssize_t>(sizeof state) && state > 1;
}

MqOpen refusal(const MqObjectStat &status, MqTrust trust, char *why)
{
    mqDescribeRefusal(status.owner, status.mode, trust, why, kMqWhySize);
    return MqOpen::refused;
}

// Opens, judges and maps the object (mqOpenTrusted) and checks its layout.
MqOpen mapQueue(const char *name, MqMappedQueue *queue, char *why)
{
    MqObjectStat status;
    MqTrust trust = MqTrust::trusted;
    int error = 0;
    const int fd = mqOpenTrusted(name, O_RDWR | O_NONBLOCK, &status, &trust, &error);
    if (fd < 0)
        return trust != MqTrust::trusted ? refusal(status, trust, why) : failure(why, std::strerror(error));
    if (!settled(fd, status.size)) {
        ::close(fd);
        return MqOpen::unsettled;
    }
    void *base = mmap(nullptr, status.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    error = errno;
    ::close(fd);
    if (base == MAP_FAILED)
        return failure(why, std::strerror(error));
    const MqGuard guard = mqGuardMapping(base, status.size);
    if (guard == kMqNoGuard) {
        munmap(base, status.size);
        return failure(why, "too many queues mapped in this process");
    }
    MqSegment segment;
    MqLayout layout = mqCheckLayout(static_cast<char *>(base), status.size, &segment);
    if (mqMappingFaulted(guard))
        layout = MqLayout::tooSmall;
    if (layout != MqLayout::ok) {
        mqUnguardMapping(guard);
        munmap(base, status.size);
        if (layout == MqLayout::unsettled)
            return MqOpen::unsettled;
        return failure(why, mqLayoutProblem(layout));
    }
    *queue = MqMappedQueue{base, status.size, guard, status.identity, static_cast<mode_t>(status.mode & 07777), segment};
    return MqOpen::open;
}

} // namespace

MqOpen mqOpenQueue(const char *name, MqMappedQueue *queue, char *why, MqFound *found) noexcept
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
                if (found != nullptr)
                    *found = MqFound::asKept;
                return MqOpen::open;
            }
            how = MqFound::changedHere;
        }
        mqCloseQueue(queue);
    }
    if (found != nullptr)
        *found = how;
    return mapQueue(name, queue, why);
}

bool mqQueueStillUsable(const char *name, const MqMappedQueue &queue, bool *refused, char *why) noexcept
{
    *refused = false;
    MqObjectStat now;
    if (!mqStatObject(name, &now)) {
        std::snprintf(why, kMqWhySize, "was removed while the call waited");
        return false;
    }
    if (!(now.identity == queue.identity)) {
        std::snprintf(why, kMqWhySize, "was made anew while the call waited");
        return false;
    }
    if (now.size != queue.size || mqMappingFaulted(queue.guard)) {
        std::snprintf(why, kMqWhySize, "was truncated or resized while the call waited");
        return false;
    }
    const MqTrust trust = mqJudge(now.owner, now.mode);
    if (trust != MqTrust::trusted) {
        *refused = true;
        mqDescribeRefusal(now.owner, now.mode, trust, why, kMqWhySize);
        return false;
    }
    return true;
}

void mqCloseQueue(MqMappedQueue *queue) noexcept
{
    if (queue->mapping == nullptr)
        return;
    mqUnguardMapping(queue->guard);
    munmap(queue->mapping, queue->size);
    queue->mapping = nullptr;
    queue->guard = kMqNoGuard;
}
