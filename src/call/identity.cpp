/*
 * Turns a queue name into its path under /dev/shm and gathers an object's identity, size, owner,
 * mode and link count with a single statx, by name or by open descriptor.
 */
#include "call/identity.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

namespace {

bool statAt(int directory, const char *path, int flags, MqObjectStat *out)
{
    struct statx status;
    if (::statx(directory, path, flags,
                STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_UID | STATX_GID | STATX_BTIME,
                &status) != 0)
        return false;
    // stx_mask tells whether the file system supplied a birth time. Zeros stand in when it did
    // not, so two stats of one object still compare equal.
    const bool born = (status.stx_mask & STATX_BTIME) != 0;
    out->identity = MqIdentity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
                               born ? status.stx_btime.tv_sec : 0, born ? status.stx_btime.tv_nsec : 0};
    out->size = status.stx_size;
    out->owner = status.stx_uid;
    out->group = status.stx_gid;
    out->mode = status.stx_mode;
    out->links = status.stx_nlink;
    return true;
}

} // namespace

bool mqObjectPath(const char *name, char *buffer) noexcept
{
    const size_t length = std::strlen(name);
    const size_t directoryLength = std::strlen(kMqShmDirectory);
    // As glibc's shm_open: a '/' inside, or a name too long for its buffer
    // of NAME_MAX + 4 bytes, is invalid; one that fits it but not the file
    // system is too long.
    if (std::strchr(name, '/') != nullptr || length > NAME_MAX + 4) {
        errno = EINVAL;
        return false;
    }
    // With NAME_MAX at 255, lengths 256 to 259 end here and 260 or more above.
    if (length > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(buffer, kMqShmDirectory, directoryLength);
    // The extra byte is the terminating zero; the longest path takes 9 + 255 + 1 = 265 bytes.
    std::memcpy(buffer + directoryLength, name, length + 1);
    return true;
}

bool mqStatObject(const char *name, MqObjectStat *out) noexcept
{
    char path[PATH_MAX];
    // A symbolic link is described itself, not followed to its target.
    return mqObjectPath(name, path) && statAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, out);
}

bool mqStatOpen(int fd, MqObjectStat *out) noexcept
{
    // The empty path makes statx describe the descriptor itself, which works even after the name
    // was removed.
    return statAt(fd, "", AT_EMPTY_PATH, out);
}
