// What the reference server answers to one request.
#ifndef ZOROVUDI_SERVER_REPLY_H
#define ZOROVUDI_SERVER_REPLY_H

#include <cstddef>
#include <string>

#include "call/request.h"
#include "server_options.h"

struct ReplySource {
    ReplyMode mode = ReplyMode::echo;
    std::string fixed; // the same reply every time, for file and bytes
};

// Byte i of a bytes:N reply is i % 251: it holds zero bytes and every mark,
// and a shifted or truncated copy shows.
std::string replyPattern(size_t length);

// Reads the file or makes the pattern once; false with *error when it cannot
// be read or exceeds the response queue's maximum message size.
bool loadReplySource(const ServerOptions &options, ReplySource *source, std::string *error);

// The reply to a well-formed request (record, size: its bytes); false when
// the mode never answers.
bool buildReply(const ReplySource &source, const char *record, size_t size, const CallRequestView &request,
                std::string *reply);

#endif
