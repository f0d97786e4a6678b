// Which object a queue name denotes, and the facts one stat of it gives. A
// server that re-creates its queues makes new objects under the same names.
// Pure C++ without the queue library, so the SQL-callable frame can hold it.
#ifndef ZOROVUDI_CALL_IDENTITY_H
#define ZOROVUDI_CALL_IDENTITY_H

#include "pure/no_server_headers.h"

#include <sys/types.h>

#include <cstdint>

// The birth time keeps an inode number used again apart (0 where the file
// system does not report it). The change time would not do: the first write
// through a new mapping of a tmpfs object sets it.
struct MqIdentity {
    uint64_t device;
    uint64_t inode;
    int64_t bornSec;
    uint32_t bornNsec;
};

inline bool operator==(const MqIdentity &a, const MqIdentity &b)
{
    return a.device == b.device && a.inode == b.inode && a.bornSec == b.bornSec && a.bornNsec == b.bornNsec;
}

// The directory where glibc's shm_open keeps the objects.
constexpr const char *kMqShmDirectory = "/dev/shm/";

struct MqObjectStat {
    MqIdentity identity;
    uint64_t size;
    uid_t owner;
    gid_t group;
    mode_t mode;    // type and permission bits
    uint32_t links; // 0 once the object was removed (an open one)
};

// One stat of the object that the queue name denotes in kMqShmDirectory.
// false when there is none, or when shm_open would refuse the name (holding
// a '/', or too long): such a name is never looked up as a path.
bool mqStatObject(const char *name, MqObjectStat *out) noexcept;

// The same for an open file.
bool mqStatOpen(int fd, MqObjectStat *out) noexcept;

// The path of a name in kMqShmDirectory, in buffer (PATH_MAX bytes); false,
// with errno set as shm_open would set it, for a name it refuses.
bool mqObjectPath(const char *name, char *buffer) noexcept;

#endif
