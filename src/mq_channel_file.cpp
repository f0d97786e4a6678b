#include "mq_channel_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mq_queues.h"
#include "mq_trust.h"

namespace {

constexpr char kMagic[8] = {'z', 'v', 'o', 'w', 'e', 'd', '1', '\0'};

// What the file holds; the rest of its page is zero.
struct OwedRecord {
    char magic[8];
    uint64_t device;
    uint64_t inode;
    int64_t bornSec;
    uint32_t bornNsec;
    uint32_t owed;
};
constexpr off_t kFileSize = 4096;
static_assert(sizeof(OwedRecord) <= kFileSize, "the record fits the file");

} // namespace

struct MqChannelFile {
    std::string channel;
    int fd; // -1: a free slot
    OwedRecord *record;
};

namespace {

constexpr int kMaxOpenFiles = 16;
MqChannelFile openFiles[kMaxOpenFiles] = {};
bool slotsReady = false;
int nextVictim = 0;

void closeFile(MqChannelFile *file)
{
    if (file->record != nullptr)
        munmap(file->record, kFileSize);
    ::close(file->fd); // also lets go of a lock still held through it
    file->fd = -1;
    file->record = nullptr;
}

MqChannelFile *slotFor(const char *channel)
{
    if (!slotsReady) {
        for (MqChannelFile &file : openFiles)
            file.fd = -1;
        slotsReady = true;
    }
    for (MqChannelFile &file : openFiles)
        if (file.fd >= 0 && file.channel == channel)
            return &file;
    for (MqChannelFile &file : openFiles)
        if (file.fd < 0)
            return &file;
    MqChannelFile *victim = &openFiles[nextVictim];
    nextVictim = (nextVictim + 1) % kMaxOpenFiles;
    closeFile(victim);
    return victim;
}

bool pathOf(const char *channel, char *path)
{
    return mqObjectPath((std::string(kChannelFilePrefix) + channel).c_str(), path);
}

MqChannelLock failure(char *why, const char *what, int error)
{
    std::snprintf(why, kMqWhySize, "%.280s: %s", what, std::strerror(error));
    return MqChannelLock::failed;
}

MqChannelLock refusal(const char *path, const MqObjectStat &status, MqTrust trust, char *why)
{
    const int named = std::snprintf(why, kMqWhySize, "%.280s ", path);
    mqDescribeRefusal(status.owner, status.mode, trust, why + named, kMqWhySize - named);
    return MqChannelLock::refused;
}

// Opens the file, making it when missing, and checks whom it belongs to.
MqChannelLock openFile(const char *channel, mode_t createMode, int *out, char *why)
{
    char path[PATH_MAX];
    if (!pathOf(channel, path))
        return failure(why, "its name", errno);
    // Judged by its name first, so that one the server's user may not open
    // is refused for whose it is; then again once open.
    MqObjectStat named;
    if (mqStatObject((std::string(kChannelFilePrefix) + channel).c_str(), &named)) {
        const MqTrust trust = mqJudge(named.owner, named.mode);
        if (trust != MqTrust::trusted)
            return refusal(path, named, trust, why);
    }
    int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The process's umask must not narrow it below the queues' own.
        (void) fchmod(fd, createMode & 0660);
    } else if (errno == EEXIST) {
        fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
        return failure(why, path, errno);
    MqObjectStat status;
    if (!mqStatOpen(fd, &status)) {
        const int error = errno;
        ::close(fd);
        return failure(why, path, error);
    }
    const MqTrust trust = mqJudge(status.owner, status.mode);
    if (trust != MqTrust::trusted) {
        ::close(fd);
        return refusal(path, status, trust, why);
    }
    *out = fd;
    return MqChannelLock::locked;
}

bool tryLock(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// With the lock held: the file at its full size, mapped. A file that was
// removed since it was opened (no link left) is given up: another process
// may by now lock a new one of that name.
MqChannelLock ready(MqChannelFile *file, char *why)
{
    struct stat status;
    if (::fstat(file->fd, &status) != 0)
        return failure(why, "the channel file", errno);
    if (status.st_nlink == 0)
        return MqChannelLock::busy;
    if (status.st_size < kFileSize && ::ftruncate(file->fd, kFileSize) != 0)
        return failure(why, "the channel file", errno);
    if (file->record == nullptr) {
        void *mapped = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
        if (mapped == MAP_FAILED)
            return failure(why, "the channel file", errno);
        file->record = static_cast<OwedRecord *>(mapped);
    }
    return MqChannelLock::locked;
}

bool holdsQueue(const OwedRecord &record, const MqIdentity &queue)
{
    return std::memcmp(record.magic, kMagic, sizeof kMagic) == 0 && record.device == queue.device &&
           record.inode == queue.inode && record.bornSec == queue.bornSec && record.bornNsec == queue.bornNsec;
}

} // namespace

MqChannelLock mqLockChannel(const char *channel, mode_t createMode, MqChannelFile **out, char *why) noexcept
{
    try {
        MqChannelFile *file = slotFor(channel);
        if (file->fd < 0) {
            const MqChannelLock opened = openFile(channel, createMode, &file->fd, why);
            if (opened != MqChannelLock::locked)
                return opened;
            file->channel = channel;
            file->record = nullptr;
        }
        if (!tryLock(file->fd, F_WRLCK)) {
            if (errno == EAGAIN || errno == EACCES)
                return MqChannelLock::busy;
            const int error = errno;
            closeFile(file);
            return failure(why, "the channel file's lock", error);
        }
        const MqChannelLock state = ready(file, why);
        if (state != MqChannelLock::locked) {
            // Removed under us (busy: try again with a new one) or broken.
            closeFile(file);
            return state;
        }
        *out = file;
        return MqChannelLock::locked;
    } catch (...) {
        std::snprintf(why, kMqWhySize, "out of memory");
        return MqChannelLock::failed;
    }
}

void mqUnlockChannel(MqChannelFile *file) noexcept
{
    if (file != nullptr && file->fd >= 0)
        (void) tryLock(file->fd, F_UNLCK);
}

uint32_t mqOwedReplies(MqChannelFile *file, const MqIdentity &response) noexcept
{
    const OwedRecord &record = *file->record;
    return holdsQueue(record, response) ? record.owed : 0;
}

void mqSetOwedReplies(MqChannelFile *file, const MqIdentity &response, uint32_t owed) noexcept
{
    OwedRecord &record = *file->record;
    if (!holdsQueue(record, response)) {
        // The count first: a holder killed halfway leaves a record that
        // names no queue or owes nothing.
        record.owed = 0;
        std::memset(record.magic, 0, sizeof record.magic);
        record.device = response.device;
        record.inode = response.inode;
        record.bornSec = response.bornSec;
        record.bornNsec = response.bornNsec;
        std::memcpy(record.magic, kMagic, sizeof kMagic);
    }
    record.owed = owed;
}

bool mqPeekOwedReplies(const char *channel, const MqIdentity &response, uint32_t *owed) noexcept
{
    char path[PATH_MAX];
    if (!pathOf(channel, path))
        return false;
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    MqObjectStat status;
    OwedRecord record;
    const bool read = mqStatOpen(fd, &status) && mqJudge(status.owner, status.mode) == MqTrust::trusted &&
                      ::pread(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record);
    ::close(fd);
    if (!read)
        return false;
    *owed = holdsQueue(record, response) ? record.owed : 0;
    return true;
}
