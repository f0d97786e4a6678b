// kavrin_channels(): the channels whose two queues exist on this host, for
// operators: what waits in each queue, its limits, its owner, mode and the
// holder of its mutex, the replies owed on the channel, and whether a call
// would use its queues. Reads each queue's header from its file without its
// mutex, so a held or abandoned one never makes it wait, and reads nothing of
// a queue that is not trusted.

#include "call/inspect.h"

#include "frame.h"

extern "C" {
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "utils/builtins.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(kavrin_channels);
}

#include <pwd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int kQueueColumns = 5;
// channel, the two queues, replies_owed, then the two modes and trusted,
// then owed_since, last_reply and server_pid.
constexpr int kColumns = 1 + 2 * kQueueColumns + 1 + 3 + 3;
// Channels listed in a first try; more take a second one.
constexpr size_t kFirstCapacity = 64;

// A name is bytes; one that is not valid in the database encoding shows its
// bytes above 0x7F as \xNN.
Datum channelText(const char *name)
{
    const int length = static_cast<int>(std::strlen(name));
    if (pg_verifymbstr(name, length, true))
        return PointerGetDatum(cstring_to_text_with_len(name, length));
    char escaped[4 * kMqChannelNameMax + 1];
    char *out = escaped;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        if (*p < 0x80)
            *out++ = static_cast<char>(*p);
        else
            out += std::snprintf(out, 5, "\\x%02x", *p);
    }
    *out = '\0';
    return PointerGetDatum(cstring_to_text(escaped));
}

Datum ownerText(uid_t uid)
{
    char name[256];
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        std::snprintf(name, sizeof name, "%s", found->pw_name);
    else
        std::snprintf(name, sizeof name, "%u", static_cast<unsigned>(uid));
    return PointerGetDatum(cstring_to_text(name));
}

// The file keeps Unix time; the server's epoch is 2000-01-01.
TimestampTz timestampOfUnixMicroseconds(int64 us)
{
    return static_cast<TimestampTz>(us) -
           static_cast<TimestampTz>(POSTGRES_EPOCH_JDATE - UNIX_EPOCH_JDATE) * SECS_PER_DAY * USECS_PER_SEC;
}

void putQueue(const MqQueueFacts &queue, Datum *values, bool *nulls)
{
    values[0] = Int64GetDatum(static_cast<int64>(queue.messages));
    values[1] = Int64GetDatum(static_cast<int64>(queue.maxMessages));
    values[2] = Int64GetDatum(static_cast<int64>(queue.maxMessageSize));
    nulls[0] = nulls[1] = nulls[2] = !queue.readable;
    values[3] = ownerText(queue.owner);
    nulls[3] = false;
    values[4] = Int32GetDatum(static_cast<int32>(queue.lockedBy));
    nulls[4] = !queue.readable || queue.lockedBy == 0;
}

} // namespace

extern "C" Datum kavrin_channels(PG_FUNCTION_ARGS)
{
    InitMaterializedSRF(fcinfo, 0);
    ReturnSetInfo *result = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);

    size_t capacity = kFirstCapacity;
    MqChannelFacts *channels = static_cast<MqChannelFacts *>(palloc(capacity * sizeof(MqChannelFacts)));
    size_t count = mqListChannels(channels, capacity);
    if (count > capacity) {
        // Channels made in between are left for the next look.
        pfree(channels);
        capacity = count;
        channels = static_cast<MqChannelFacts *>(palloc(capacity * sizeof(MqChannelFacts)));
        count = mqListChannels(channels, capacity);
        if (count > capacity)
            count = capacity;
    }

    for (size_t i = 0; i < count; ++i) {
        const MqChannelFacts &channel = channels[i];
        Datum values[kColumns];
        bool nulls[kColumns];
        values[0] = channelText(channel.channel);
        nulls[0] = false;
        putQueue(channel.request, values + 1, nulls + 1);
        putQueue(channel.response, values + 1 + kQueueColumns, nulls + 1 + kQueueColumns);
        int column = 1 + 2 * kQueueColumns;
        values[column] = Int64GetDatum(static_cast<int64>(channel.owed));
        nulls[column++] = !channel.owedKnown;
        for (const MqQueueFacts *queue : {&channel.request, &channel.response}) {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(queue->mode));
            values[column] = PointerGetDatum(cstring_to_text(mode));
            nulls[column++] = false;
        }
        values[column] = BoolGetDatum(channel.request.trusted && channel.response.trusted && channel.fileTrusted);
        nulls[column++] = false;
        for (const int64 us : {channel.owedSinceUs, channel.lastReplyUs}) {
            values[column] = TimestampTzGetDatum(timestampOfUnixMicroseconds(us));
            nulls[column++] = us == 0;
        }
        values[column] = Int32GetDatum(static_cast<int32>(channel.server));
        nulls[column] = channel.server == 0;
        tuplestore_putvalues(result->setResult, result->setDesc, values, nulls);
    }
    pfree(channels);
    return (Datum) 0;
}
