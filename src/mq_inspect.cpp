/*
 * Gathers facts about queues for a listing, without taking their mutexes or writing to them.
 * Channels are found by their request queues' names in the shared-memory directory, then both
 * queues of each are inspected. An inspection looks the object up by name first and only then maps
 * it read-only for its counts, limits and lock holder, so one that cannot be opened or mapped
 * still yields its identity and owner.
 */
#include "mq_inspect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mq_lock.h"
#include "mq_names.h"
#include "mq_segment.h"

namespace {

void readHeader(const char *path, uint64_t size, MqQueueFacts *out)
{
    out->readable = false;
    if (size == 0)
        return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    void *base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED)
        return;
    MqSegment segment;
    if (mqCheckLayout(static_cast<char *>(base), size, &segment) == MqLayout::ok) {
        // The values are copied out here because the segment's pointers lead into the mapping,
        // which is gone after munmap.
        out->readable = true;
        out->messages = mqMessagesWaiting(segment);
        out->maxMessages = segment.header->m_max_num_msg;
        out->maxMessageSize = segment.header->m_max_msg_size;
        out->lockedBy = mqLockHolder(segment.mutex);
    }
    munmap(base, size);
}

} // namespace

bool mqInspectQueue(const char *name, MqQueueFacts *out) noexcept
{
    MqObjectStat status;
    if (!mqStatObject(name, &status))
        return false;
    *out = MqQueueFacts{};
    out->identity = status.identity;
    out->owner = status.owner;
    try {
        readHeader((std::string(kMqShmDirectory) + name).c_str(), status.size, out);
    } catch (...) {
        out->readable = false;
    }
    return true;
}

size_t mqListChannels(MqChannelFacts *out, size_t capacity) noexcept
{
    try {
        std::vector<std::string> channels;
        DIR *directory = opendir(kMqShmDirectory);
        if (directory == nullptr)
            return 0;
        const size_t prefixLength = std::strlen(kRequestQueuePrefix);
        while (const dirent *entry = readdir(directory))
            if (std::strncmp(entry->d_name, kRequestQueuePrefix, prefixLength) == 0)
                channels.emplace_back(entry->d_name + prefixLength);
        closedir(directory);
        std::sort(channels.begin(), channels.end());

        size_t found = 0;
        for (const std::string &channel : channels) {
            MqChannelFacts facts;
            // A channel counts only when both its queues can be looked up; an unreadable one still
            // passes, with readable false.
            if (!mqInspectQueue(responseQueueName(channel.c_str()).c_str(), &facts.response) ||
                !mqInspectQueue(requestQueueName(channel.c_str()).c_str(), &facts.request))
                continue;
            if (found < capacity) {
                std::memcpy(facts.channel, channel.c_str(), channel.size() + 1);
                out[found] = facts;
            }
            // Counts past the capacity too: with capacity 2 and 5 complete channels, the first 2
            // in sorted order are stored and 5 is returned.
            ++found;
        }
        return found;
    } catch (...) {
        return 0;
    }
}
