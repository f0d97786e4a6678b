/*
 * Turns the command line into a ServerOptions and prints the usage text. parseServerOptions walks
 * the arguments once, left to right, and hands numbers to parseNumber, mostly through
 * numberOption, and the reply mode to parseReplyMode. The first bad argument ends the walk with
 * false and a message in *error, with the options before it already stored, so the caller must not
 * use them then. When an option is given twice, the later value replaces the earlier one.
 */
#include "server_options.h"

#include <cerrno>
#include <cstdlib>

// The three %u in the text take kMqReplyLimit in this order: the request size's default, the reply
// size's upper bound and its default. main passes stderr after a parse error and stdout for
// --help.
void printServerUsage(FILE *out)
{
    std::fprintf(out,
                 "usage: kavrin_server --channel NAME [options]\n"
                 "  --channel NAME      serve the queues requestNAME and responseNAME (NAME may be '')\n"
                 "  --max-messages N    messages each queue holds (default 16)\n"
                 "  --request-size N    request queue's maximum message size (default %u)\n"
                 "  --reply-size N      response queue's maximum message size, at most %u (default %u)\n"
                 "  --perm OCTAL        permissions of both queues (default 0600)\n"
                 "  --reply MODE        echo (default), segment1, file:PATH, bytes:N, silent\n"
                 "                      every request gets exactly one reply but with silent: a\n"
                 "                      malformed one, or one whose reply would not fit the response\n"
                 "                      queue, gets \"kavrin_server error: ...\" instead\n"
                 "  --delay-ms N        wait N ms before answering\n"
                 "  --count N           exit after N requests, once the replies have been taken\n"
                 "  --verbose           one line per request on stderr\n"
                 "  --blocking          the library's untimed receive and send, as a server using\n"
                 "                      message_queue unchanged; SIGTERM ends it at once\n"
                 "  --reopen            open the channel's existing queues and leave them at exit\n"
                 "  --drop-first N      take the first N requests and answer none of them\n"
                 "  --hold FILE         hold the reply to request N (counting every request taken)\n"
                 "                      until FILE holds a number of at least N; prints \"took N\" once\n"
                 "                      it has taken request N and \"replied N\" once it has answered it\n"
                 "  --no-wake           leave the channel's file alone: no registration, no wake-ups\n"
                 "  --hold-lock QUEUE   on the first request, take the mutex of QUEUE (request or\n"
                 "                      response) and keep it until stopped, answering nothing more\n"
                 "  --die-holding QUEUE on the first request, take the mutex of QUEUE and die at once\n"
                 "                      (SIGKILL), leaving it locked and the queues in place\n",
                 kMqReplyLimit, kMqReplyLimit, kMqReplyLimit);
}

namespace {

constexpr unsigned long long kMaxMessagesLimit = 1000000;
// 1073741824 bytes. The server allocates its receive buffer at the full request size, so this also
// bounds that allocation.
constexpr unsigned long long kRequestSizeLimit = 1u << 30;
// One hour in milliseconds.
constexpr unsigned long long kDelayLimitMs = 3600000;
constexpr unsigned long long kCountLimit = 1000000000;

// Whole text as an unsigned number in [low, high], no sign.
bool parseNumber(const char *text, int base, unsigned long long low, unsigned long long high, unsigned long long *out)
{
    // strtoull itself would skip a leading space and accept a sign, turning "-1" into the largest
    // value. Empty text would come back as 0 with end at the terminator, and so pass wherever low
    // is 0.
    if (*text == '\0' || *text == '-' || *text == '+' || *text == ' ') {
        return false;
    }
    // strtoull sets errno only on failure, so a value left from an earlier call would make a good
    // number look out of range.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, base);
    // errno catches a number too big for the type, *end catches trailing text: "12x" stops at the
    // x and is refused. *out is written only once all tests pass.
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

// Decimal only. On failure the message names the option and its bounds, as in "--count needs a
// number from 1 to 1000000000".
bool numberOption(const std::string &option, const char *value, unsigned long long low, unsigned long long high,
                  unsigned long long *out, std::string *error)
{
    if (parseNumber(value, 10, low, high, out)) {
        return true;
    }
    *error = option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
}

// Returns false with *options untouched when the mode is unknown, when "file:" has no path after
// it, or when the number after "bytes:" is missing, malformed or above kMqReplyLimit.
bool parseReplyMode(const std::string &text, ServerOptions *options)
{
    const std::string filePrefix = "file:";
    const std::string bytesPrefix = "bytes:";
    unsigned long long n = 0;
    if (text == "echo") {
        options->replyMode = ReplyMode::echo;
    } else if (text == "segment1") {
        options->replyMode = ReplyMode::segment1;
    } else if (text == "silent") {
        options->replyMode = ReplyMode::silent;
    } else if (text.compare(0, filePrefix.size(), filePrefix) == 0 && text.size() > filePrefix.size()) {
        options->replyMode = ReplyMode::file;
        options->replyFile = text.substr(filePrefix.size());
    } else if (text.compare(0, bytesPrefix.size(), bytesPrefix) == 0 &&
               parseNumber(text.c_str() + bytesPrefix.size(), 10, 0, kMqReplyLimit, &n)) {
        options->replyMode = ReplyMode::bytes;
        // "bytes:10" gives 10, and 0 is allowed. The size is not compared with --reply-size here,
        // since that option may still follow; handleRequest compares the finished reply with it.
        options->replyBytes = static_cast<size_t>(n);
    } else {
        return false;
    }
    return true;
}

} // namespace

// Returns true either with *help set, when the options may be incomplete and the caller should
// only print the usage, or with every argument accepted and a channel given.
bool parseServerOptions(int argc, char **argv, ServerOptions *options, bool *help, std::string *error)
{
    bool haveChannel = false;
    *help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Ends the walk at once: later arguments are not looked at and --channel is not required,
        // but a bad argument before it is still an error.
        if (option == "--help") {
            *help = true;
            return true;
        }
        // Flags take no value, so they are handled before the check for one; otherwise a flag in
        // last place would be refused.
        if (option == "--verbose" || option == "--blocking" || option == "--reopen" || option == "--no-wake") {
            (option == "--verbose"    ? options->verbose
             : option == "--blocking" ? options->blocking
             : option == "--reopen"   ? options->reopen
                                      : options->noWake) = true;
            continue;
        }
        if (i + 1 >= argc) {
            *error = "missing value after " + option;
            return false;
        }
        // Advancing i here keeps the loop from reading the value as the next option. The value is
        // taken as it stands, even when empty.
        const char *value = argv[++i];
        unsigned long long n = 0;
        if (option == "--channel") {
            options->channel = value;
            // Kept apart from the name because an empty channel name is valid and so cannot stand
            // for a missing option.
            haveChannel = true;
        } else if (option == "--max-messages") {
            if (!numberOption(option, value, 1, kMaxMessagesLimit, &n, error))
                return false;
            options->maxMessages = static_cast<size_t>(n);
        } else if (option == "--request-size") {
            if (!numberOption(option, value, 1, kRequestSizeLimit, &n, error))
                return false;
            options->requestSize = static_cast<size_t>(n);
        } else if (option == "--reply-size") {
            // The module refuses every reply from a queue allowing more.
            if (!numberOption(option, value, 1, kMqReplyLimit, &n, error))
                return false;
            options->replySize = static_cast<size_t>(n);
        } else if (option == "--perm") {
            // Read in base 8, so "660" becomes 432. The message is written out here because
            // numberOption reads decimal and would show the upper bound as 511.
            if (!parseNumber(value, 8, 0, 0777, &n)) {
                *error = "--perm needs an octal mode from 0 to 0777";
                return false;
            }
            options->perm = static_cast<unsigned>(n);
        } else if (option == "--hold") {
            options->holdFile = value;
        } else if (option == "--reply") {
            if (!parseReplyMode(value, options)) {
                *error = std::string("unknown --reply mode '") + value + "'";
                return false;
            }
        } else if (option == "--delay-ms") {
            if (!numberOption(option, value, 0, kDelayLimitMs, &n, error))
                return false;
            options->delayMs = static_cast<unsigned long>(n);
        } else if (option == "--drop-first") {
            if (!numberOption(option, value, 1, kCountLimit, &n, error))
                return false;
            options->dropFirst = static_cast<unsigned long>(n);
        } else if (option == "--count") {
            // Starts at 1 because run() takes a count of 0 to mean no limit.
            if (!numberOption(option, value, 1, kCountLimit, &n, error))
                return false;
            options->count = static_cast<unsigned long>(n);
        } else if (option == "--hold-lock" || option == "--die-holding") {
            const std::string queue = value;
            if (queue != "request" && queue != "response") {
                *error = option + " needs request or response";
                return false;
            }
            // Both options fill the same two fields, so only the last one given takes effect.
            options->lockFault = option == "--hold-lock" ? LockFault::hold : LockFault::die;
            options->lockFaultOnRequestQueue = queue == "request";
        } else {
            *error = "unknown option " + option;
            return false;
        }
    }
    if (!haveChannel) {
        *error = "--channel is required";
        return false;
    }
    return true;
}
