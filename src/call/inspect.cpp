/*
 * Takes a snapshot of the channels in /dev/shm. mqListChannels collects the names that follow the
 * request prefix, sorts them and keeps those for which mqInspectQueue finds both queues. For each
 * one that fits the caller's array it adds what the channel's file says about owed replies and the
 * server. Nothing is locked, so the facts of one channel may stem from slightly different moments.
 */
#include "call/inspect.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "call/channel_file.h"
#include "call/names.h"
#include "call/trust.h"
#include "queue/lock.h"
#include "queue/segment.h"

namespace {

// The header as the file holds it, never mapped; a file found untrusted
// once opened is not read.
void readHeader(const char *name, MqQueueFacts *out)
{
    out->readable = false;
    MqObjectStat opened;
    MqTrust trust = MqTrust::trusted;
    int error = 0;
    const int fd = mqOpenTrusted(name, O_RDONLY | O_NONBLOCK, &opened, &trust, &error);
    if (fd < 0) {
        // Overrides the verdict from the earlier stat, as the object may have changed in between.
        // An open that fails for lack of permission leaves trusted true and readable false.
        out->trusted = trust == MqTrust::trusted;
        return;
    }
    // Read from offset 0, so the header sits at the same offset in the buffer as in the file; the
    // alignment allows the cast below.
    alignas(MqHeader) char bytes[kMqHeaderOffset + sizeof(MqHeader)];
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    ::close(fd);
    size_t maxMessages = 0;
    size_t maxMessageSize = 0;
    // opened.size is the size of the very object that was opened, so the layout is checked against
    // that and not against the earlier stat.
    if (got != static_cast<ssize_t>(sizeof bytes) ||
        mqCheckHeader(bytes, sizeof bytes, opened.size, &maxMessages, &maxMessageSize) != MqLayout::ok)
        return;
    const MqHeader *header = reinterpret_cast<const MqHeader *>(bytes + kMqHeaderOffset);
    out->readable = true;
    out->messages = header->m_cur_num_msg;
    out->maxMessages = maxMessages;
    out->maxMessageSize = maxMessageSize;
    out->lockedBy = mqLockHolder(reinterpret_cast<const pthread_mutex_t *>(&header->m_mutex));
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
    out->mode = status.mode & 07777;
    out->trusted = mqJudge(status.owner, status.mode) == MqTrust::trusted;
    // An untrusted object is still reported, with its owner and mode, but is never opened.
    if (out->trusted)
        readHeader(name, out);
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
            // A request queue without its response queue is no channel: it is neither listed nor
            // counted.
            if (!mqInspectQueue(responseQueueName(channel.c_str()).c_str(), &facts.response) ||
                !mqInspectQueue(requestQueueName(channel.c_str()).c_str(), &facts.request))
                continue;
            // Counting goes on past capacity: with room for 2 and 5 channels present, two entries
            // are filled and 5 is returned.
            if (found < capacity) {
                // A file name has at most 255 bytes; less the 7 of "request" that leaves 248, and
                // 249 with the zero, exactly the size of the array.
                std::memcpy(facts.channel, channel.c_str(), channel.size() + 1);
                MqOwedRecord record;
                MqServerBlock server;
                bool fileTrusted = true;
                const bool hasFile = mqPeekChannelFile(channel.c_str(), &record, &server, &fileTrusted);
                const MqChannelPair pair{facts.request.identity, facts.response.identity};
                facts.fileTrusted = !hasFile || fileTrusted;
                const bool readable = hasFile && fileTrusted && facts.request.trusted && facts.response.trusted;
                facts.owedKnown = readable && mqPeekOwed(record, pair, &facts.owed);
                // A record kept for an older pair with nothing owed still makes the count known,
                // as 0. Its two times belong to that older pair, though, so they are shown only
                // when the record is for these queues.
                const bool ownRecord = facts.owedKnown && mqOwedRecordFor(record, pair);
                facts.owedSinceUs = ownRecord ? record.owedSinceUs : 0;
                facts.lastReplyUs = ownRecord ? record.lastReplyUs : 0;
                facts.server = readable ? mqServerOf(server, pair.request, pair.response) : 0;
                // A registration outlives a server that died, so a thread that no longer exists is
                // reported as no server.
                if (facts.server != 0 && mqThreadGone(facts.server))
                    facts.server = 0;
                out[found] = facts;
            }
            ++found;
        }
        return found;
    } catch (...) {
        return 0;
    }
}
