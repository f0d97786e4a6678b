// The reference server's part in the channel's file that kavrin_call keeps
// beside the queues (src/call/server_block.h): registered there for the pair
// of queues it serves, and bumping the replies word after each reply, so
// that a waiting call sleeps until the reply comes instead of looking for it
// again and again. The server makes the file when there is none yet, as the
// first call would (the queues' permission bits less any for others, a page
// of zeros: no count), so that it is registered before the first call. The
// file may be removed and made anew: the server looks for it at most every
// kLookEveryMs, and follows it to its new object. A file truncated under the
// mapping faults nothing (src/call/guard.h): the link is dropped and made
// again.
#ifndef ZOROVUDI_SERVER_CHANNEL_LINK_H
#define ZOROVUDI_SERVER_CHANNEL_LINK_H

#include <sys/types.h>

#include <string>

#include "call/guard.h"
#include "call/identity.h"
#include "call/server_block.h"

class ChannelLink {
public:
    // For the channel and the queues the server made or opened (with the
    // permission bits perm).
    ChannelLink(const std::string &channel, const MqIdentity &request, const MqIdentity &response, unsigned perm);
    ~ChannelLink();
    ChannelLink(const ChannelLink &) = delete;
    ChannelLink &operator=(const ChannelLink &) = delete;

    // Looks for the file (at most every kLookEveryMs): links to it, or to
    // the new one made in its place.
    void refresh();

    // After a reply was put on the response queue.
    void replied();

private:
    static constexpr long kLookEveryMs = 100;

    void link();
    void unlink();

    std::string name_; // in the shared-memory directory
    std::string path_;
    MqIdentity request_;
    MqIdentity response_;
    pid_t pid_;
    MqIdentity file_ = {};
    void *mapping_ = nullptr;
    MqGuard guard_ = kMqNoGuard;
    long long lastLookMs_ = -kLookEveryMs;
};

#endif
