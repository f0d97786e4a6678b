// The channel's own file beside its queues, shared by every backend of every
// cluster on the host: an open-file-description lock on it serializes the
// calls on the channel (replies carry nothing that pairs them with their
// requests), and it holds the count of replies owed on the channel's
// response queue to calls that gave up, keyed by that queue's identity. The
// kernel lets go of the lock when its holder dies, and the count, written
// before a request is sent and after a reply is taken, survives any backend
// and any restart of the database server; a response queue made anew (the
// server re-created its queues) owes nothing.
#ifndef ZOROVUDI_MQ_CHANNEL_FILE_H
#define ZOROVUDI_MQ_CHANNEL_FILE_H

#include <sys/types.h>

#include <cstdint>

#include "mq_identity.h"

// The file is named like the queues: this prefix and the channel name.
constexpr const char *kChannelFilePrefix = "zorovudi";

struct MqChannelFile; // a handle kept from call to call

enum class MqChannelLock {
    locked,
    busy,    // another process holds it: try again soon
    refused, // not trusted (mq_trust.h); why[] says whose it is
    failed,  // why[] (kMqWhySize bytes) says why
};

// Takes the channel's lock, making the file when there is none yet, with the
// given permission bits (those of the channel's response queue, so that
// whoever may use the queues may use it, less any write by others). The file
// must be trusted as a queue must (mq_trust.h).
MqChannelLock mqLockChannel(const char *channel, mode_t createMode, MqChannelFile **file, char *why) noexcept;

void mqUnlockChannel(MqChannelFile *file) noexcept;

// With the lock held: the replies owed on the response queue of this
// identity, and a new count for it.
uint32_t mqOwedReplies(MqChannelFile *file, const MqIdentity &response) noexcept;
void mqSetOwedReplies(MqChannelFile *file, const MqIdentity &response, uint32_t owed) noexcept;

// Without the lock, for a listing: the count written last for that queue
// (0 when none is, or it is for another queue); false when the channel has no
// trusted file.
bool mqPeekOwedReplies(const char *channel, const MqIdentity &response, uint32_t *owed) noexcept;

#endif
