/*
 * Looks up a shared-memory object by name, without opening it, and reports its size, its owner and
 * an identity made of device, inode and birth time.
 */
#include "mq_identity.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

bool mqStatObject(const char *name, MqObjectStat *out) noexcept
{
    const size_t length = std::strlen(name);
    const size_t directoryLength = std::strlen(kMqShmDirectory);
    if (std::strchr(name, '/') != nullptr || length > NAME_MAX)
        return false;
    char path[PATH_MAX];
    std::memcpy(path, kMqShmDirectory, directoryLength);
    std::memcpy(path + directoryLength, name, length + 1);
    struct statx status;
    if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_SIZE | STATX_UID | STATX_BTIME, &status) != 0)
        return false;
    // An inode number can be used again after a deletion; the birth time then tells the new object
    // from the old. Where the filesystem reports none, both time fields are 0.
    const bool born = (status.stx_mask & STATX_BTIME) != 0;
    out->identity = MqIdentity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
                               born ? status.stx_btime.tv_sec : 0, born ? status.stx_btime.tv_nsec : 0};
    out->size = status.stx_size;
    out->owner = status.stx_uid;
    return true;
}
