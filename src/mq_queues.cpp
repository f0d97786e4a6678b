#include "mq_queues.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace bip = boost::interprocess;

namespace {

// What a name denotes at the moment.
struct QueueObject {
    bool exists;
    bool settled; // safe to hand to the library's open_only
    dev_t device;
    ino_t inode;
    timespec changed;
};

bool sameObject(const QueueObject &a, const QueueObject &b)
{
    return a.device == b.device && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
}

// The library's open_only spins, with no end and no way to interrupt it, on a
// queue whose creator has not finished setting it up: an object still empty,
// or whose first word (the library's segment state) is still 0, uninitialised,
// or 1, initialising. A creator that died halfway leaves it so for good.
bool settled(int fd, off_t size)
{
    if (size < static_cast<off_t>(sizeof(uint32_t)))
        return size != 0;
    void *header = mmap(nullptr, sizeof(uint32_t), PROT_READ, MAP_SHARED, fd, 0);
    if (header == MAP_FAILED)
        return true; // the library reports what is wrong
    const bool done = __atomic_load_n(static_cast<const uint32_t *>(header), __ATOMIC_ACQUIRE) > 1;
    munmap(header, sizeof(uint32_t));
    return done;
}

// What the name denotes; whether it is settled is read only for an object
// other than `known`, since a queue once set up stays so.
QueueObject lookUp(const char *name, const QueueObject *known)
{
    QueueObject object{};
    const std::string path = std::string("/") + name;
    const int fd = shm_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return object; // missing or refused: the library reports it
    struct stat status;
    if (fstat(fd, &status) == 0) {
        object.exists = true;
        object.device = status.st_dev;
        object.inode = status.st_ino;
        object.changed = status.st_ctim;
        object.settled = (known != nullptr && sameObject(*known, object)) || settled(fd, status.st_size);
    }
    ::close(fd);
    return object;
}

struct OpenQueue {
    std::string name;
    QueueObject object;
    bip::message_queue *queue; // nullptr: a free slot
};

// A backend uses few channels; when more are open, the oldest is closed.
constexpr int kMaxOpenQueues = 16;
OpenQueue openQueues[kMaxOpenQueues];
int nextVictim = 0;

OpenQueue *find(const char *name)
{
    for (OpenQueue &open : openQueues)
        if (open.queue != nullptr && open.name == name)
            return &open;
    return nullptr;
}

void closeHandle(OpenQueue *open)
{
    delete open->queue; // unmaps; leaves the queue and its messages in place
    open->queue = nullptr;
}

OpenQueue *freeSlot()
{
    for (OpenQueue &open : openQueues)
        if (open.queue == nullptr)
            return &open;
    OpenQueue *victim = &openQueues[nextVictim];
    nextVictim = (nextVictim + 1) % kMaxOpenQueues;
    closeHandle(victim);
    return victim;
}

bool interruptRequested(const volatile std::sig_atomic_t *interruptPending)
{
    return interruptPending != nullptr && *interruptPending != 0;
}

} // namespace

bip::message_queue *mqOpenQueue(const char *name, const volatile std::sig_atomic_t *interruptPending)
{
    constexpr long kPollMs = 5;
    const timespec poll = {0, kPollMs * 1000000L};
    OpenQueue *open = find(name);
    const QueueObject *known = open != nullptr ? &open->object : nullptr;
    QueueObject object = lookUp(name, known);
    for (long waited = 0; object.exists && !object.settled; waited += kPollMs) {
        if (waited >= kMqWaitSliceMs && interruptRequested(interruptPending))
            return nullptr;
        nanosleep(&poll, nullptr);
        object = lookUp(name, known);
    }

    if (open != nullptr) {
        if (object.exists && sameObject(open->object, object))
            return open->queue;
        closeHandle(open);
    }
    // Looked up before the library opens it: should the name be re-created in
    // between, the identity kept is the older one and the next call reopens.
    bip::message_queue *queue = new bip::message_queue(bip::open_only, name);
    open = freeSlot();
    open->name = name;
    open->object = object;
    open->queue = queue;
    return queue;
}

void mqForgetQueue(const char *name) noexcept
{
    if (OpenQueue *open = find(name))
        closeHandle(open);
}
