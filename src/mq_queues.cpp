#include "mq_queues.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace bip = boost::interprocess;

namespace {

// What a name denotes at the moment.
struct QueueObject {
    bool exists;
    bool settled; // safe to map and read
    MqIdentity identity;
};

// The library's open spins, with no end and no way to interrupt it, on a
// queue whose creator has not finished setting it up: an object still empty,
// or whose first word (the library's segment state) is still 0, uninitialised,
// or 1, initialising. A creator that died halfway leaves it so for good.
bool settled(const char *path, off_t size)
{
    if (size < static_cast<off_t>(sizeof(uint32_t)))
        return size != 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return true; // the open that follows reports what is wrong
    void *header = mmap(nullptr, sizeof(uint32_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (header == MAP_FAILED)
        return true;
    const bool done = __atomic_load_n(static_cast<const uint32_t *>(header), __ATOMIC_ACQUIRE) > 1;
    munmap(header, sizeof(uint32_t));
    return done;
}

// What the name denotes, with one stat of its object; whether it is settled
// is read only for an object other than `known`, since a queue once set up
// stays so. A name that shm_open would refuse counts as missing: the open
// reports the refusal.
QueueObject lookUp(const char *name, const QueueObject *known)
{
    QueueObject object{};
    MqObjectStat status;
    if (!mqStatObject(name, &status))
        return object; // missing or refused: the open reports it
    object.exists = true;
    object.identity = status.identity;
    object.settled = (known != nullptr && known->exists && known->identity == object.identity) ||
                     settled((std::string(kMqShmDirectory) + name).c_str(), static_cast<off_t>(status.size));
    return object;
}

struct OpenQueue {
    std::string name;
    QueueObject object;
    bip::mapped_region *region; // nullptr: a free slot
    MqSegment segment;
};

// A backend uses few channels; when more are open, the oldest is closed.
constexpr int kMaxOpenQueues = 16;
OpenQueue openQueues[kMaxOpenQueues];
int nextVictim = 0;

OpenQueue *find(const char *name)
{
    for (OpenQueue &open : openQueues)
        if (open.region != nullptr && open.name == name)
            return &open;
    return nullptr;
}

void closeHandle(OpenQueue *open)
{
    delete open->region; // unmaps; leaves the queue and its messages in place
    open->region = nullptr;
}

OpenQueue *freeSlot()
{
    for (OpenQueue &open : openQueues)
        if (open.region == nullptr)
            return &open;
    OpenQueue *victim = &openQueues[nextVictim];
    nextVictim = (nextVictim + 1) % kMaxOpenQueues;
    closeHandle(victim);
    return victim;
}

// Maps the whole object, as the library's open does, and checks that it holds
// a queue of the layout this build knows; nullptr when it turned out not to be
// set up yet (re-created since it was looked up).
bip::mapped_region *mapQueue(const char *name, MqSegment *segment)
{
    bip::shared_memory_object object(bip::open_only, name, bip::read_write);
    bip::mapped_region *region = new bip::mapped_region(object, bip::read_write);
    const MqLayout layout = mqCheckLayout(static_cast<char *>(region->get_address()), region->get_size(), segment);
    if (layout == MqLayout::ok)
        return region;
    delete region;
    if (layout == MqLayout::unsettled)
        return nullptr;
    throw MqLayoutError("not a message queue of this layout (Boost 1.74 message_queue, 64-bit)");
}

// Looks the name up until its object is set up; false when interruptPending
// was set meanwhile.
bool lookUpSettled(const char *name, const QueueObject *kept, const volatile std::sig_atomic_t *interruptPending,
                   QueueObject *object)
{
    constexpr long kPollMs = 5;
    const timespec poll = {0, kPollMs * 1000000L};
    *object = lookUp(name, kept);
    for (long waited = 0; object->exists && !object->settled; waited += kPollMs) {
        if (waited >= kMqWaitSliceMs && mqInterruptRequested(interruptPending))
            return false;
        nanosleep(&poll, nullptr);
        *object = lookUp(name, kept);
    }
    return true;
}

} // namespace

const MqSegment *mqOpenQueue(const char *name, const volatile std::sig_atomic_t *interruptPending,
                             const MqIdentity *known, MqIdentity *identity)
{
    OpenQueue *open = find(name);
    if (known != nullptr && open != nullptr && open->object.identity == *known) {
        if (identity != nullptr)
            *identity = *known;
        return &open->segment;
    }

    const QueueObject *kept = open != nullptr ? &open->object : nullptr;
    QueueObject object;
    if (!lookUpSettled(name, kept, interruptPending, &object))
        return nullptr;
    if (open != nullptr) {
        if (object.exists && open->object.identity == object.identity) {
            if (identity != nullptr)
                *identity = object.identity;
            return &open->segment;
        }
        closeHandle(open);
    }
    // Looked up before it is mapped: should the name be re-created in
    // between, the identity kept is the older one and the next call reopens.
    MqSegment segment;
    bip::mapped_region *region;
    while ((region = mapQueue(name, &segment)) == nullptr)
        if (!lookUpSettled(name, nullptr, interruptPending, &object))
            return nullptr;
    open = freeSlot();
    open->name = name;
    open->object = object;
    open->region = region;
    open->segment = segment;
    if (identity != nullptr)
        *identity = object.identity;
    return &open->segment;
}

void mqForgetQueue(const char *name) noexcept
{
    if (OpenQueue *open = find(name))
        closeHandle(open);
}
