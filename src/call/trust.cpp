/*
 * Decides from an object's owner and mode whether it may be used, and opens it only on that
 * verdict. Opening judges twice, first by name and then through the descriptor, because the name
 * may lead to another object by the time it is opened. The extra owners are static state of the
 * process, replaced whole by the setter and read at each judgement. The describing functions turn
 * the same owner and mode into text for a failure message.
 */
#include "call/trust.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

uid_t trustedOwners[kMqMaxTrustedOwners];
size_t trustedCount = 0;

// A process's effective user never changes while it calls: looked up once,
// not at every judgement of a call.
uid_t ownUser()
{
    static const uid_t own = geteuid();
    return own;
}

bool ownerTrusted(uid_t owner)
{
    if (owner == 0 || owner == ownUser())
        return true;
    for (size_t i = 0; i < trustedCount; ++i)
        if (trustedOwners[i] == owner)
            return true;
    return false;
}

} // namespace

void mqSetTrustedOwners(const uid_t *owners, size_t count) noexcept
{
    // A longer list is cut to its first 64 owners, so the copy stays within the array. A count of
    // 0 leaves only root and the process's own user trusted.
    trustedCount = count < kMqMaxTrustedOwners ? count : kMqMaxTrustedOwners;
    for (size_t i = 0; i < trustedCount; ++i)
        trustedOwners[i] = owners[i];
}

MqTrust mqJudge(uid_t owner, mode_t mode) noexcept
{
    // The order decides which reason is given when several hold: another user's file with mode
    // 0666 is reported as foreignOwner, not writableByOthers.
    if (!S_ISREG(mode))
        return MqTrust::notAFile;
    if (!ownerTrusted(owner))
        return MqTrust::foreignOwner;
    if ((mode & S_IWOTH) != 0)
        return MqTrust::writableByOthers;
    return MqTrust::trusted;
}

void mqDescribeObject(uid_t owner, mode_t mode, char *buffer) noexcept
{
    struct passwd entry;
    struct passwd *found = nullptr;
    char names[1024];
    // getpwuid_r also returns 0 when there is no such user, leaving found null, so both are
    // checked. The uid is printed either way.
    const bool named = getpwuid_r(owner, &entry, names, sizeof names, &found) == 0 && found != nullptr;
    std::snprintf(buffer, kMqDescriptionSize, "owned by %s (uid %u) with mode %04o", named ? found->pw_name : "?",
                  static_cast<unsigned>(owner), static_cast<unsigned>(mode & 07777));
}

void mqDescribeRefusal(uid_t owner, mode_t mode, MqTrust trust, char *buffer, size_t size) noexcept
{
    char object[kMqDescriptionSize];
    mqDescribeObject(owner, mode, object);
    std::snprintf(buffer, size, "refused: %s, and %s", object, mqDistrustReason(trust));
}

const char *mqDistrustReason(MqTrust trust) noexcept
{
    switch (trust) {
    case MqTrust::trusted:
        break;
    case MqTrust::foreignOwner:
        return "its owner is neither the database server's user, root nor a user named in zorovudi.queue_owners";
    case MqTrust::writableByOthers:
        return "any user may write to it";
    case MqTrust::notAFile:
        return "it is not a regular file";
    }
    return "";
}

int mqOpenTrusted(const char *name, int flags, MqObjectStat *status, MqTrust *trust, int *error, mode_t createMode,
                  gid_t createGroup) noexcept
{
    *trust = MqTrust::trusted;
    char path[PATH_MAX];
    if (!mqObjectPath(name, path)) {
        *error = errno;
        return -1;
    }
    MqObjectStat named;
    if (mqStatObject(name, &named)) {
        *trust = mqJudge(named.owner, named.mode);
        if (*trust != MqTrust::trusted) {
            *status = named;
            return -1;
        }
    } else if ((flags & O_CREAT) == 0) {
        *error = errno;
        return -1;
    }
    int fd = -1;
    if ((flags & O_CREAT) != 0) {
        // O_EXCL fails with EEXIST when the name exists, even as a symbolic link, so a descriptor
        // here means this call made the object. Only then are its mode and group set.
        fd = ::open(path, (flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC) & ~O_NONBLOCK, 0600);
        if (fd >= 0) {
            // Never without the owner's own access, whatever the caller
            // passed.
            (void) fchmod(fd, (createMode & 0660) | 0600);
            // Refused unless this process is of that group: then the
            // group stays its own.
            if (createGroup != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), createGroup) != 0)
                errno = 0;
        } else if (errno != EEXIST) {
            *error = errno;
            return -1;
        }
    }
    // Reached without O_CREAT, or when another process made the object first: that one is then
    // opened as it is, its mode and group untouched.
    if (fd < 0)
        fd = ::open(path, (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (!mqStatOpen(fd, status)) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    *trust = mqJudge(status->owner, status->mode);
    // *error is not set on a refusal, so the caller has to look at *trust first.
    if (*trust != MqTrust::trusted) {
        ::close(fd);
        return -1;
    }
    return fd;
}
