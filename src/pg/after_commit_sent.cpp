#include "call/identity.h"

#include "after_commit_sent.h"

extern "C" {
#include "access/xlog.h"
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Not a channel's file (those are "zorovudi" and the channel) nor a queue
// ("request", "response" and the channel): no channel name can give it.
constexpr const char *kSentPrefix = "zv_after_commit.";
constexpr uint64 kSentMagic = 0x7a76616373656e74; // "zvacsent"

struct SentFile {
    uint64 magic;
    uint64 system; // the cluster's system identifier
    Oid database;
    uint32 xid; // the transaction that marked the batch
    int64 lastSent;
};

int openFd = -1;
Oid openDatabase = InvalidOid;

void pathOf(Oid database, char *path, size_t room)
{
    snprintf(path, room, "%s%s%llu.%u", kMqShmDirectory, kSentPrefix,
             static_cast<unsigned long long>(GetSystemIdentifier()), database);
}

bool writeAll(int fd, const void *data, size_t length, off_t offset)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t written = pwrite(fd, bytes, length, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

void forget(void)
{
    if (openFd >= 0) {
        close(openFd);
        char path[MAXPGPATH];
        pathOf(openDatabase, path, sizeof path);
        unlink(path);
    }
    openFd = -1;
}

} // namespace

bool acSentBegin(Oid database, uint32 xid)
{
    if (openFd >= 0 && openDatabase != database)
        forget();
    if (openFd < 0) {
        // Made afresh by this process, mode 0600, never one found in place:
        // another local user may have made that name first.
        char path[MAXPGPATH];
        pathOf(database, path, sizeof path);
        unlink(path);
        openFd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (openFd < 0)
            return false;
        openDatabase = database;
    }
    const SentFile record = {kSentMagic, GetSystemIdentifier(), database, xid, 0};
    if (!writeAll(openFd, &record, sizeof record, 0)) {
        forget();
        return false;
    }
    return true;
}

void acSentMark(int64 id)
{
    if (openFd >= 0 && !writeAll(openFd, &id, sizeof id, offsetof(SentFile, lastSent)))
        forget();
}

AcSentRecord acSentRead(Oid database)
{
    AcSentRecord out = {false, 0, 0};
    char path[MAXPGPATH];
    pathOf(database, path, sizeof path);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return out;
    struct stat status;
    SentFile record;
    // Trusted only as this server's user made it, and no other may write it.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && status.st_size == static_cast<off_t>(sizeof record) &&
        pread(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record) && record.magic == kSentMagic &&
        record.system == GetSystemIdentifier() && record.database == database && record.lastSent >= 0) {
        out.valid = true;
        out.xid = record.xid;
        out.lastSent = record.lastSent;
    }
    close(fd);
    return out;
}

void acSentRemove(Oid database)
{
    if (openFd >= 0 && openDatabase == database)
        forget();
    char path[MAXPGPATH];
    pathOf(database, path, sizeof path);
    unlink(path);
}
