/*
 * Keeps one shared mapping of the channel's file alive and registered for the server. The
 * constructor, the server's idle polls and each sent reply go through refresh(), which drops a
 * mapping that faulted or whose name now leads to another object, then maps anew. mapping_ and
 * guard_ are set and cleared together, so a null mapping_ means there is no link and replied()
 * does nothing more.
 */
#include "channel_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "call/channel_file.h"

namespace {

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

MqServerBlock *blockAt(void *mapping)
{
    return reinterpret_cast<MqServerBlock *>(static_cast<char *>(mapping) + kMqServerBlockOffset);
}

} // namespace

ChannelLink::ChannelLink(const std::string &channel, const MqIdentity &request, const MqIdentity &response,
                         unsigned perm)
    : name_(kChannelFilePrefix + channel), path_(kMqShmDirectory + name_), request_(request), response_(response),
      pid_(getpid())
{
    // O_EXCL lets only the call that creates the file set its mode and size; an existing one keeps
    // both. fchmod is needed because the mode given to open is cut by the umask.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (::fchmod(fd, perm & 0660) != 0 || ::ftruncate(fd, kMqChannelFileSize) != 0)
            std::perror("kavrin_server: the channel's file");
        ::close(fd);
    }
    refresh();
}

ChannelLink::~ChannelLink()
{
    unlink();
}

void ChannelLink::unlink()
{
    if (mapping_ == nullptr)
        return;
    // After a fault the block is left alone, and only the guard and the mapping are given up.
    if (!mqMappingFaulted(guard_))
        mqServerLeave(blockAt(mapping_), pid_);
    mqUnguardMapping(guard_);
    munmap(mapping_, kMqChannelFileSize);
    mapping_ = nullptr;
    guard_ = kMqNoGuard;
}

void ChannelLink::link()
{
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    MqObjectStat status;
    // Only the file as the first call made it: regular, at its full size.
    if (!mqStatOpen(fd, &status) || (status.mode & S_IFMT) != S_IFREG || status.size < kMqChannelFileSize) {
        ::close(fd);
        return;
    }
    void *mapping = mmap(nullptr, kMqChannelFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED)
        return;
    guard_ = mqGuardMapping(mapping, kMqChannelFileSize);
    if (guard_ == kMqNoGuard) {
        munmap(mapping, kMqChannelFileSize);
        return;
    }
    mapping_ = mapping;
    // The identity comes from the open descriptor, so refresh() compares the name with the object
    // really mapped, even if the name changed hands in between.
    file_ = status.identity;
    mqServerRegister(blockAt(mapping_), request_, response_, pid_);
}

void ChannelLink::refresh()
{
    const long long now = nowMs();
    // lastLookMs_ starts at -100, so the constructor's first look passes this test.
    if (now - lastLookMs_ < kLookEveryMs)
        return;
    lastLookMs_ = now;
    if (mapping_ != nullptr && mqMappingFaulted(guard_))
        unlink();
    MqObjectStat named;
    const bool there = mqStatObject(name_.c_str(), &named);
    if (mapping_ != nullptr && (!there || !(named.identity == file_)))
        unlink();
    if (mapping_ == nullptr && there)
        link();
}

void ChannelLink::replied()
{
    refresh();
    if (mapping_ == nullptr)
        return;
    mqServerReplied(blockAt(mapping_));
    if (mqMappingFaulted(guard_))
        unlink();
}
