// The channel's own file beside its queues, shared by every backend of every
// cluster on the host: an open-file-description lock on it serializes the
// calls on the channel (replies carry nothing that pairs them with their
// requests), and it holds the count of replies owed on the channel's queues
// (call/owed.h). The kernel lets go of the lock when its holder dies, and the
// count survives any backend and any restart of the database server.
//
// Removing the file loses the count: a call that then finds queues that have
// been used fails until kavrin_channel_reset empties the channel, since it
// cannot know which reply is its own.
#ifndef ZOROVUDI_CALL_CHANNEL_FILE_H
#define ZOROVUDI_CALL_CHANNEL_FILE_H

#include "pure/no_server_headers.h"

#include <sys/types.h>

#include "call/guard.h"
#include "call/owed.h"
#include "call/server_block.h"
#include "call/trust.h"

// The file is named like the queues: this prefix and the channel name.
constexpr const char *kChannelFilePrefix = "zorovudi";

// A handle kept from call to call; fd -1 when the file is not open.
struct MqChannelFile {
    int fd;
    MqOwedRecord *record; // mapped; read and written only while the lock is held
    MqGuard guard;
};

constexpr MqChannelFile kMqNoChannelFile = {-1, nullptr, kMqNoGuard};

// Takes the channel's lock, making the file when there is none yet, with the
// given permission bits and group (those of the channel's response queue, so
// that whoever may use the queues may use it, the application server
// included, less any access by others). The file is judged as a queue is
// (call/trust.h), at every lock, through the kept descriptor. granted;
// notYet while another process holds the lock; refused, why[] naming the
// file and whose it is; failed, why[] saying why.
MqAccess mqLockChannel(const char *channel, mode_t createMode, gid_t createGroup, MqChannelFile *file,
                       char *why) noexcept;

void mqUnlockChannel(MqChannelFile *file) noexcept;

// Lets go of the handle (and of the lock, if it is still held).
void mqCloseChannel(MqChannelFile *file) noexcept;

// Whether the file shrank under its mapping while the lock was held.
bool mqChannelFileFaulted(const MqChannelFile &file) noexcept;

// The block a cooperating application server keeps in the mapped file
// (call/server_block.h).
MqServerBlock *mqServerBlockOf(const MqChannelFile &file) noexcept;

// Without the lock, for a listing: the record and the server's block as the
// file holds them now. false when the channel has no file; *trusted says
// whether it may be used (a file that is not is not read).
bool mqPeekChannelFile(const char *channel, MqOwedRecord *record, MqServerBlock *server, bool *trusted) noexcept;

// Where the descriptors this module keeps open are counted: the database
// server counts the files it has open to keep within its limits. acquire
// gives false when no more may be opened.
void mqSetDescriptorBudget(bool (*acquire)(), void (*release)()) noexcept;

#endif
