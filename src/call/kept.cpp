/*
 * Keeps a fixed table of channels, searched in full by name; a miss takes over the entry with the
 * smallest lastUse. The counter behind lastUse grows with each call, so smaller means used longer
 * ago.
 */
#include "call/kept.h"

#include "call/names.h"

namespace {

MqKeptChannel kept[kMqKeptChannels];
uint64_t uses = 0;

void drop(MqKeptChannel *entry)
{
    mqDropQueues(entry);
    mqCloseChannel(&entry->file);
    entry->lastUse = 0;
}

} // namespace

MqKeptChannel *mqKeepChannel(const char *channel) noexcept
{
    MqKeptChannel *oldest = nullptr;
    for (MqKeptChannel &entry : kept) {
        if (entry.lastUse != 0 && entry.channel == channel) {
            entry.lastUse = ++uses;
            return &entry;
        }
        if (oldest == nullptr || entry.lastUse < oldest->lastUse)
            oldest = &entry;
    }
    // A free entry has 0 and so wins over any used one; only a used one holds something to
    // release.
    if (oldest->lastUse != 0)
        drop(oldest);
    try {
        oldest->channel = channel;
        oldest->requestName = requestQueueName(channel);
        oldest->responseName = responseQueueName(channel);
    } catch (...) {
        // lastUse is still 0, so the half-named entry stays free.
        return nullptr;
    }
    oldest->request = MqMappedQueue{};
    oldest->response = MqMappedQueue{};
    oldest->request.guard = oldest->response.guard = kMqNoGuard;
    oldest->file = kMqNoChannelFile;
    oldest->changedHere = false;
    oldest->lastUse = ++uses;
    return oldest;
}

void mqDropQueues(MqKeptChannel *entry) noexcept
{
    mqCloseQueue(&entry->request);
    mqCloseQueue(&entry->response);
}
