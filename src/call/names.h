// Names and limits that the module and the application server must agree on
// for a channel's two message queues.
#ifndef ZOROVUDI_CALL_NAMES_H
#define ZOROVUDI_CALL_NAMES_H

#include "pure/no_server_headers.h"

#include <cstdint>
#include <string>

// Longest reply the module takes; a response queue whose maximum message size
// is larger makes every receive fail.
constexpr uint32_t kMqReplyLimit = 262144;

constexpr const char *kRequestQueuePrefix = "request";
constexpr const char *kResponseQueuePrefix = "response";

// The longest channel name: the names of its queues and of its file
// ("response" or "zorovudi" and the name) are names of files in /dev/shm,
// of at most 255 bytes.
constexpr size_t kMqChannelNameLimit = 255 - 8;

// The channel name is glued to the prefix as is: no separator, no change of
// case, so channel "billing" gives "requestbilling" and "" gives "request".
inline std::string requestQueueName(const char *channel)
{
    return std::string(kRequestQueuePrefix) + channel;
}

inline std::string responseQueueName(const char *channel)
{
    return std::string(kResponseQueuePrefix) + channel;
}

#endif
