/*
 * Keeps one handle per channel file: a descriptor, a guarded mapping and a lock that stands for
 * the right to use the mapping. mqLockChannel opens the file if the handle has none, tries the
 * lock without waiting, then has ready() check and map the file. The caller works on the record
 * and the server's block, and mqUnlockChannel gives up the lock but leaves descriptor and mapping
 * for the next call. mqCloseChannel undoes it all. mqPeekChannelFile stands apart, reading through
 * a short-lived descriptor of its own.
 */
#include "call/channel_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "call/trust.h"

namespace {

constexpr off_t kFileSize = kMqChannelFileSize;
static_assert(sizeof(MqOwedRecord) <= kMqServerBlockOffset, "the record lies before the server's block");

// Both stay null until mqSetDescriptorBudget is called, and null means no counting. Each
// successful acquire is paired with one release, on a failed open or in mqCloseChannel.
bool (*acquireDescriptor)() = nullptr;
void (*releaseDescriptor)() = nullptr;

std::string fileName(const char *channel)
{
    return std::string(kChannelFilePrefix) + channel;
}

MqAccess failure(char *why, const char *what, int error)
{
    std::snprintf(why, kMqWhySize, "%.280s: %s", what, std::strerror(error));
    return MqAccess::failed;
}

MqAccess refusal(const char *channel, const MqObjectStat &status, MqTrust trust, char *why)
{
    // At most 290 characters come before the reason: 9 for the directory, 280 of the name and a
    // space. kMqWhySize must stay above that, since the reason is written at why + named.
    const int named = std::snprintf(why, kMqWhySize, "%s%.280s ", kMqShmDirectory, fileName(channel).c_str());
    mqDescribeRefusal(status.owner, status.mode, trust, why + named, kMqWhySize - named);
    return MqAccess::refused;
}

MqAccess openFile(const char *channel, mode_t createMode, gid_t createGroup, MqChannelFile *file, char *why)
{
    // The budget is asked before the open, and its refusal is reported as EMFILE, as if the
    // process had run out of descriptors.
    if (acquireDescriptor != nullptr && !acquireDescriptor())
        return failure(why, "the channel file", EMFILE);
    MqObjectStat status;
    MqTrust trust = MqTrust::trusted;
    int error = 0;
    const int fd = mqOpenTrusted(fileName(channel).c_str(), O_RDWR | O_CREAT | O_NONBLOCK, &status, &trust, &error,
                                 createMode, createGroup);
    if (fd < 0) {
        if (releaseDescriptor != nullptr)
            releaseDescriptor();
        // trust began as trusted, so another value means the object was judged unfit; otherwise
        // error says why the open failed.
        if (trust != MqTrust::trusted)
            return refusal(channel, status, trust, why);
        return failure(why, (kMqShmDirectory + fileName(channel)).c_str(), error);
    }
    file->fd = fd;
    return MqAccess::granted;
}

// An open-file-description lock belongs to this descriptor's open file, not to the process. So
// mqPeekChannelFile can open and close the same file here without dropping a lock held through the
// kept descriptor, as a classic fcntl lock would be. The zeroed start and length cover the whole
// file.
bool tryLock(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void unmap(MqChannelFile *file)
{
    if (file->record == nullptr)
        return;
    // The guard goes first: a slot still active after munmap could claim a fault in whatever is
    // mapped at that address next.
    mqUnguardMapping(file->guard);
    munmap(file->record, kFileSize);
    file->record = nullptr;
    file->guard = kMqNoGuard;
}

// With the lock held: the file still trusted, still linked, at its full
// size, and mapped (the mapping is kept from call to call; between calls
// nothing touches it, and a file truncated meanwhile is grown again here).
// A file that was removed since it was opened is given up (notYet): another
// process may by now lock a new one of that name.
MqAccess ready(const char *channel, MqChannelFile *file, char *why)
{
    MqObjectStat status;
    // Asked through the descriptor, so an owner or mode changed since the open is seen at this
    // lock.
    if (!mqStatOpen(file->fd, &status))
        return failure(why, "the channel file", errno);
    const MqTrust trust = mqJudge(status.owner, status.mode);
    if (trust != MqTrust::trusted)
        return refusal(channel, status, trust, why);
    if (status.links == 0)
        return MqAccess::notYet;
    // The file is only ever grown. The added bytes read as zeros, so a new file starts with a
    // record without a magic, which call/owed.cpp takes as no count.
    if (status.size < static_cast<uint64_t>(kFileSize) && ::ftruncate(file->fd, kFileSize) != 0)
        return failure(why, "the channel file", errno);
    // A mapping that faulted holds private zeros now.
    if (file->record != nullptr && mqMappingFaulted(file->guard))
        unmap(file);
    if (file->record != nullptr)
        return MqAccess::granted;
    void *mapped = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
    if (mapped == MAP_FAILED)
        return failure(why, "the channel file", errno);
    file->guard = mqGuardMapping(mapped, kFileSize);
    // Without a guard slot a truncation by another process would end this one with SIGBUS, so the
    // mapping is given up and the call fails.
    if (file->guard == kMqNoGuard) {
        munmap(mapped, kFileSize);
        return failure(why, "the channel file", ENOMEM);
    }
    file->record = static_cast<MqOwedRecord *>(mapped);
    return MqAccess::granted;
}

} // namespace

MqAccess mqLockChannel(const char *channel, mode_t createMode, gid_t createGroup, MqChannelFile *file,
                       char *why) noexcept
{
    try {
        if (file->fd < 0) {
            const MqAccess opened = openFile(channel, createMode, createGroup, file, why);
            if (opened != MqAccess::granted)
                return opened;
        }
        if (!tryLock(file->fd, F_WRLCK)) {
            // Another holder has the lock. The descriptor stays open, so the next try goes
            // straight to the lock.
            if (errno == EAGAIN || errno == EACCES)
                return MqAccess::notYet;
            // Saved first, because the munmap and close inside mqCloseChannel may change errno.
            const int error = errno;
            mqCloseChannel(file);
            return failure(why, "the channel file's lock", error);
        }
        const MqAccess state = ready(channel, file, why);
        if (state != MqAccess::granted)
            mqCloseChannel(file); // removed under us (notYet: try again with a new one), refused or broken
        return state;
    } catch (...) {
        // Building the file name can throw, and an exception leaving a noexcept function would end
        // the process.
        std::snprintf(why, kMqWhySize, "out of memory");
        return MqAccess::failed;
    }
}

void mqUnlockChannel(MqChannelFile *file) noexcept
{
    // Does nothing on a closed handle, so it may follow an mqLockChannel that closed the file.
    if (file->fd >= 0)
        (void) tryLock(file->fd, F_UNLCK);
}

void mqCloseChannel(MqChannelFile *file) noexcept
{
    if (file->fd < 0)
        return;
    unmap(file);
    ::close(file->fd); // also lets go of a lock still held through it
    file->fd = -1;
    if (releaseDescriptor != nullptr)
        releaseDescriptor();
}

// Ask before mqCloseChannel: unmapping resets the guard to kMqNoGuard, and the answer is then
// false.
bool mqChannelFileFaulted(const MqChannelFile &file) noexcept
{
    return mqMappingFaulted(file.guard);
}

// The file must be mapped, that is, mqLockChannel must have granted it. The offset counts bytes,
// hence the step through char.
MqServerBlock *mqServerBlockOf(const MqChannelFile &file) noexcept
{
    return reinterpret_cast<MqServerBlock *>(reinterpret_cast<char *>(file.record) + kMqServerBlockOffset);
}

bool mqPeekChannelFile(const char *channel, MqOwedRecord *record, MqServerBlock *server, bool *trusted) noexcept
{
    try {
        std::memset(record, 0, sizeof *record);
        std::memset(server, 0, sizeof *server);
        MqObjectStat status;
        MqTrust trust = MqTrust::trusted;
        int error = 0;
        const int fd = mqOpenTrusted(fileName(channel).c_str(), O_RDONLY | O_NONBLOCK, &status, &trust, &error);
        *trusted = trust == MqTrust::trusted;
        // Only a missing file counts as no file. One that exists but cannot be opened, say for
        // EACCES, gives true with both blocks left zero.
        if (fd < 0)
            return !*trusted || error != ENOENT;
        // A short read, as from a file just made and not yet grown, is wiped whole so that no
        // partial record is taken for a count.
        if (::pread(fd, record, sizeof *record, 0) != static_cast<ssize_t>(sizeof *record))
            std::memset(record, 0, sizeof *record);
        if (::pread(fd, server, sizeof *server, kMqServerBlockOffset) != static_cast<ssize_t>(sizeof *server))
            std::memset(server, 0, sizeof *server);
        ::close(fd);
        return true;
    } catch (...) {
        return false;
    }
}

void mqSetDescriptorBudget(bool (*acquire)(), void (*release)()) noexcept
{
    // Set these before the first file is opened; otherwise a later close would release a
    // descriptor that was never acquired.
    acquireDescriptor = acquire;
    releaseDescriptor = release;
}
