// The channels a process keeps from call to call: each one's two queues and
// its file as one unit, found by the channel's name, used by one call at a
// time and dropped whole. A call holds its channel's entry from its start to
// its end, and an entry is dropped only to make room for another channel at
// the start of a call, so no call can find a queue of another channel, or a
// half-dropped one, where its own should be.
#ifndef ZOROVUDI_CALL_KEPT_H
#define ZOROVUDI_CALL_KEPT_H

#include "pure/no_server_headers.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "call/channel_file.h"
#include "call/queues.h"

// Enough that a backend rotating over a few dozen channels re-maps none.
constexpr size_t kMqKeptChannels = 64;

struct MqKeptChannel {
    std::string channel;
    std::string requestName;
    std::string responseName;
    MqMappedQueue request;
    MqMappedQueue response;
    MqChannelFile file;
    uint64_t lastUse; // 0: a free entry
    // A queue was found changed in place since the count was last kept: the
    // next call that holds the file marks the count unknown.
    bool changedHere;
};

// The entry for the channel, made (dropping the one least recently used
// when all are taken) or found; nullptr when memory runs out.
MqKeptChannel *mqKeepChannel(const char *channel) noexcept;

// Lets go of the entry's queues (the file stays).
void mqDropQueues(MqKeptChannel *kept) noexcept;

#endif
