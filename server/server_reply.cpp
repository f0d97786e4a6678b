/*
 * Prepares and builds the server's answers. loadReplySource runs once before any request and keeps
 * a file's bytes or the generated pattern in the source; buildReply then picks the answer to each
 * request by mode. An echo or segment1 reply depends on the request, so its size is checked by the
 * caller, not here.
 */
#include "server_reply.h"

#include <fstream>
#include <iterator>

std::string replyPattern(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // Byte 250 holds 250 and byte 251 starts again at 0. As 251 is no power of two, a shift by
        // 256 shows: byte 256 holds 5.
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

bool loadReplySource(const ServerOptions &options, ReplySource *source, std::string *error)
{
    source->mode = options.replyMode;
    if (options.replyMode == ReplyMode::file) {
        std::ifstream in(options.replyFile, std::ios::binary);
        if (!in) {
            *error = "cannot read reply file " + options.replyFile;
            return false;
        }
        source->fixed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            *error = "cannot read reply file " + options.replyFile;
            return false;
        }
    } else if (options.replyMode == ReplyMode::bytes) {
        source->fixed = replyPattern(options.replyBytes);
    }
    // The other modes leave fixed empty and pass.
    if (source->fixed.size() > options.replySize) {
        *error = "the fixed reply of " + std::to_string(source->fixed.size()) +
                 " bytes exceeds the response queue's maximum message size of " + std::to_string(options.replySize);
        return false;
    }
    return true;
}

bool buildReply(const ReplySource &source, const char *record, size_t size, const CallRequestView &request,
                std::string *reply)
{
    switch (source.mode) {
    case ReplyMode::echo:
        reply->assign(record, size);
        return true;
    case ReplyMode::segment1:
        reply->assign(request.segments[0].data, request.segments[0].length);
        return true;
    case ReplyMode::file:
    case ReplyMode::bytes:
        *reply = source.fixed;
        return true;
    case ReplyMode::silent:
        break;
    }
    return false;
}
