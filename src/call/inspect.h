// The channels whose two queues exist on this host, with what each queue
// holds, read without taking any queue's mutex (a held or abandoned mutex
// never makes the listing wait) and without mapping anything: the header is
// read from the file, so an object that shrinks meanwhile cannot fault the
// reader, and one that is not trusted (call/trust.h) is not read at all.
#ifndef ZOROVUDI_CALL_INSPECT_H
#define ZOROVUDI_CALL_INSPECT_H

#include "pure/no_server_headers.h"

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "call/identity.h"

struct MqQueueFacts {
    MqIdentity identity;
    uid_t owner;
    mode_t mode; // permission bits
    bool trusted;
    // false when the object is not trusted, could not be read (permissions)
    // or holds no queue of this layout; the counts below are then unknown.
    bool readable;
    uint64_t messages;
    uint64_t maxMessages;
    uint64_t maxMessageSize;
    pid_t lockedBy; // thread id holding its mutex, 0 when it is free
};

// A queue name is at most NAME_MAX bytes, the prefix "request" included.
constexpr size_t kMqChannelNameMax = NAME_MAX - 7;

struct MqChannelFacts {
    char channel[kMqChannelNameMax + 1]; // zero-terminated
    MqQueueFacts request;
    MqQueueFacts response;
    bool fileTrusted; // the channel's file is trusted, or there is none yet
    bool owedKnown;   // the channel's file tells what is owed on its queues
    uint32_t owed;    // replies owed on them
    // What an operator judges a count that stays above 0 by (call/owed.h),
    // wall-clock microseconds, 0 for none, for the queues as they are.
    int64_t owedSinceUs;
    int64_t lastReplyUs;
    pid_t server; // the live application server registered for the queues, or 0
};

// Fills out[0, capacity) with the channels in the order of their names'
// bytes and gives how many there are: when that is more than capacity, call
// again with room for them all. Gives 0 when the directory cannot be read.
size_t mqListChannels(MqChannelFacts *out, size_t capacity) noexcept;

// What one queue object holds; false when it is not there.
bool mqInspectQueue(const char *name, MqQueueFacts *out) noexcept;

#endif
