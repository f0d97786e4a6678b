// What a cooperating application server keeps in the channel's file
// (call/channel_file.h), beside the count of owed replies: which pair of
// queues it serves, its process id, and a word it bumps after each reply it
// puts on the response queue. A call waiting for a reply then sleeps in the
// kernel on that word and is woken by the server's send, as a waiter in the
// library's condition variable would be, without ever waiting in that
// variable (a participant killed inside it can block its signals for good).
// A server that keeps no block is looked at in short sleeps instead, so the
// block only makes waits shorter: nothing in it is taken for a fact about the
// queues, which every step reads for itself.
//
// The application server must agree on this layout; the reference server
// compiles it. A call also learns from the block when the server that serves
// its queues has died (its process is gone while it is still registered).
#ifndef ZOROVUDI_CALL_SERVER_BLOCK_H
#define ZOROVUDI_CALL_SERVER_BLOCK_H

#include "pure/no_server_headers.h"

#include <sys/types.h>

#include <cstdint>

#include "call/identity.h"

// Where the block lies in the channel's file, and the file's size.
constexpr uint64_t kMqServerBlockOffset = 2048;
constexpr uint64_t kMqChannelFileSize = 4096;

struct MqServerBlock {
    char magic[8];       // "zvserv1": the layout
    uint32_t version;    // odd while the registration is written
    int32_t pid;         // the server's process; 0: none registered
    MqIdentity request;  // the queues it serves, as a stat of them tells
    MqIdentity response; // them apart (call/identity.h)
    uint32_t replies;    // bumped after each reply put on the response queue
    uint32_t sleepers;   // not 0 while a call may sleep on `replies`
};

static_assert(kMqServerBlockOffset + sizeof(MqServerBlock) <= kMqChannelFileSize, "the block fits the file");

// The server's side.

// Registers the server for the pair of queues it has made or opened. A
// reader never takes half a registration for one: the version is odd while
// it is written.
void mqServerRegister(MqServerBlock *block, const MqIdentity &request, const MqIdentity &response, pid_t pid) noexcept;

// Takes the registration back if it is still this process's.
void mqServerLeave(MqServerBlock *block, pid_t pid) noexcept;

// After each reply put on the response queue: the word bumped, and a call
// asleep on it woken.
void mqServerReplied(MqServerBlock *block) noexcept;

// The call's side.

// The process that registered for exactly this pair of queues, or 0.
pid_t mqServerOf(const MqServerBlock &block, const MqIdentity &request, const MqIdentity &response) noexcept;

// The word's value, read before the response queue is looked at: a sleep on
// it returns at once if a reply came after that look.
uint32_t mqRepliesSeen(const MqServerBlock &block) noexcept;

// Sleeps until the word moves from seen, at most ns nanoseconds; a signal
// handler that the process installed with SA_RESTART does not end it, so ns
// is also how late an interrupt can be seen.
void mqSleepOnReplies(MqServerBlock *block, uint32_t seen, int64_t ns) noexcept;

// Clears a registration whose server is gone, so that later calls look at
// the queues in short sleeps again.
void mqForgetServer(MqServerBlock *block, pid_t pid) noexcept;

#endif
