#include "mq_queues.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mq_trust.h"

namespace {

struct OpenQueue {
    std::string name;
    MqIdentity identity;
    mode_t mode;
    void *mapping; // nullptr: a free slot
    size_t size;
    MqSegment segment;
};

// A backend uses few channels; when more are open, the oldest is closed.
constexpr int kMaxOpenQueues = 16;
OpenQueue openQueues[kMaxOpenQueues];
int nextVictim = 0;

OpenQueue *find(const char *name)
{
    for (OpenQueue &open : openQueues)
        if (open.mapping != nullptr && open.name == name)
            return &open;
    return nullptr;
}

void closeHandle(OpenQueue *open)
{
    munmap(open->mapping, open->size); // leaves the queue and its messages in place
    open->mapping = nullptr;
}

OpenQueue *freeSlot()
{
    for (OpenQueue &open : openQueues)
        if (open.mapping == nullptr)
            return &open;
    OpenQueue *victim = &openQueues[nextVictim];
    nextVictim = (nextVictim + 1) % kMaxOpenQueues;
    closeHandle(victim);
    return victim;
}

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

// Judges, opens and maps the object. It is judged by its name first, so
// that one the server's user may not open is refused for whose it is; then
// again through the open file, which must be the object judged: the
// mapping, its size and its identity come from that file.
MqOpen mapTrusted(const char *name, void **mapping, size_t *size, MqSegment *segment, MqIdentity *identity,
                  mode_t *mode, char *why)
{
    char path[PATH_MAX];
    if (!mqObjectPath(name, path))
        return failure(why, std::strerror(errno));
    MqObjectStat named;
    if (!mqStatObject(name, &named))
        return failure(why, std::strerror(errno));
    MqTrust trust = mqJudge(named.owner, named.mode);
    if (trust != MqTrust::trusted)
        return refusal(named, trust, why);
    const int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failure(why, std::strerror(errno));
    MqObjectStat status;
    if (!mqStatOpen(fd, &status)) {
        const int error = errno;
        ::close(fd);
        return failure(why, std::strerror(error));
    }
    trust = mqJudge(status.owner, status.mode);
    if (trust != MqTrust::trusted) {
        ::close(fd);
        return refusal(status, trust, why);
    }
    if (!settled(fd, status.size)) {
        ::close(fd);
        return MqOpen::unsettled;
    }
    void *base = mmap(nullptr, status.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    ::close(fd);
    if (base == MAP_FAILED)
        return failure(why, std::strerror(error));
    const MqLayout layout = mqCheckLayout(static_cast<char *>(base), status.size, segment);
    if (layout != MqLayout::ok) {
        munmap(base, status.size);
        if (layout == MqLayout::unsettled)
            return MqOpen::unsettled;
        return failure(why, mqLayoutProblem(layout));
    }
    *mapping = base;
    *size = status.size;
    *identity = status.identity;
    *mode = status.mode & 07777;
    return MqOpen::open;
}

} // namespace

MqOpen mqOpenQueue(const char *name, const MqIdentity *known, const MqSegment **segment, MqIdentity *identity,
                   char *why, mode_t *mode) noexcept
{
    try {
        OpenQueue *open = find(name);
        if (open != nullptr) {
            MqObjectStat now;
            if ((known != nullptr && open->identity == *known) ||
                (mqStatObject(name, &now) && now.identity == open->identity)) {
                *segment = &open->segment;
                *identity = open->identity;
                if (mode != nullptr)
                    *mode = open->mode;
                return MqOpen::open;
            }
            closeHandle(open);
        }
        void *mapping = nullptr;
        size_t size = 0;
        MqSegment mapped;
        MqIdentity mappedIdentity;
        mode_t mappedMode = 0;
        const MqOpen outcome = mapTrusted(name, &mapping, &size, &mapped, &mappedIdentity, &mappedMode, why);
        if (outcome != MqOpen::open)
            return outcome;
        open = freeSlot();
        open->name = name;
        open->identity = mappedIdentity;
        open->mode = mappedMode;
        open->mapping = mapping;
        open->size = size;
        open->segment = mapped;
        *segment = &open->segment;
        *identity = mappedIdentity;
        if (mode != nullptr)
            *mode = mappedMode;
        return MqOpen::open;
    } catch (...) {
        return failure(why, "out of memory");
    }
}

void mqForgetQueue(const char *name) noexcept
{
    if (OpenQueue *open = find(name))
        closeHandle(open);
}
