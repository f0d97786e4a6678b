// Command line of the reference application server.
#ifndef ZOROVUDI_SERVER_OPTIONS_H
#define ZOROVUDI_SERVER_OPTIONS_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "call/names.h"

enum class ReplyMode {
    echo,     // the whole request record back
    segment1, // segment 1's data
    file,     // the bytes of a file, read once at start
    bytes,    // a fixed pattern of a given length
    silent,   // never answers
};

// What the server does with a queue's mutex once it has taken the first
// request, for fault tests: nothing, keep it until stopped, or die holding it.
enum class LockFault { none, hold, die };

struct ServerOptions {
    std::string channel;
    size_t maxMessages = 16;
    size_t requestSize = kMqReplyLimit; // request queue's maximum message size
    size_t replySize = kMqReplyLimit;   // response queue's maximum message size
    unsigned perm = 0600;
    ReplyMode replyMode = ReplyMode::echo;
    std::string replyFile; // for ReplyMode::file
    size_t replyBytes = 0; // for ReplyMode::bytes
    unsigned long delayMs = 0;
    unsigned long count = 0; // 0: no limit
    bool verbose = false;
    LockFault lockFault = LockFault::none;
    bool lockFaultOnRequestQueue = false; // else on the response queue
    // As a server that uses the library's message_queue unchanged: its
    // untimed receive and send, and no handler for SIGTERM.
    bool blocking = false;
    bool reopen = false;         // open existing queues rather than make them anew
    unsigned long dropFirst = 0; // take that many requests and answer none
    // The reply to request N (counting every request taken) held until this
    // file holds a number of at least N; "took N" and "replied N" on stdout.
    std::string holdFile;
    // No registration in the channel's file: calls look for replies in short
    // sleeps, as for a server that knows nothing of the file.
    bool noWake = false;
};

void printServerUsage(FILE *out);

// Fills options from argv; on a bad command line returns false with a
// message in *error. *help is set for --help.
bool parseServerOptions(int argc, char **argv, ServerOptions *options, bool *help, std::string *error);

#endif
