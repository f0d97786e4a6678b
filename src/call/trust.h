// Which objects in the shared-memory directory the module may use. A queue
// is a file that any local user could have made under the channel's name
// before the application server, or could write into: the module maps one
// only when the database server's own user, root or an owner the operator
// named made it, and nobody else may write to it.
#ifndef ZOROVUDI_CALL_TRUST_H
#define ZOROVUDI_CALL_TRUST_H

#include "pure/no_server_headers.h"

#include <sys/types.h>

#include <cstddef>

#include "call/identity.h"

// The owners trusted besides the process's own user and root; the list is
// copied. Called when the setting that names them changes.
constexpr size_t kMqMaxTrustedOwners = 64;
void mqSetTrustedOwners(const uid_t *owners, size_t count) noexcept;

enum class MqTrust {
    trusted,
    foreignOwner,     // made by a user that is not trusted
    writableByOthers, // mode o+w: any user may change it
    notAFile,         // not a regular file (a directory, a device, a fifo)
};

MqTrust mqJudge(uid_t owner, mode_t mode) noexcept;

// "owned by nobody (uid 65534) with mode 0666": who made the object and its
// mode, for a failure text; buffer of at least kMqDescriptionSize bytes.
constexpr size_t kMqDescriptionSize = 160;
void mqDescribeObject(uid_t owner, mode_t mode, char *buffer) noexcept;

// Why the object is not used, for a failure text.
const char *mqDistrustReason(MqTrust trust) noexcept;

// "refused: owned by ... with mode ..., and <why>", into buffer of size bytes.
void mqDescribeRefusal(uid_t owner, mode_t mode, MqTrust trust, char *buffer, size_t size) noexcept;

// What an attempt to use an object of the shared-memory directory (a queue,
// the channel's file and its lock) gave.
enum class MqAccess {
    granted,
    notYet,  // not usable yet (its creator is still setting it up, or another
             // process holds the lock): try again soon
    refused, // not trusted; why[] names whose it is and its mode
    failed,  // why[] says why
};

// Room for what a refused or failed access says.
constexpr size_t kMqWhySize = 768;

// The one way an object of the shared-memory directory is opened, for use or
// only to be read: judged by its name first, so that one this process may not
// open is refused for whose it is, then again through the open descriptor,
// which is what the caller uses. flags are open's (O_NOFOLLOW and O_CLOEXEC
// are added); with O_CREAT a missing object is made with the owner's and
// group's bits of createMode (the owner's read and write always), whatever
// the umask, and given createGroup when
// this process may (one of its groups). Gives the descriptor and *status, or
// -1 with *trust saying why it is refused (trusted: *error is the system's
// error instead).
int mqOpenTrusted(const char *name, int flags, MqObjectStat *status, MqTrust *trust, int *error, mode_t createMode = 0,
                  gid_t createGroup = static_cast<gid_t>(-1)) noexcept;

#endif
