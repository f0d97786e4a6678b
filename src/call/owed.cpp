#include "call/owed.h"

#include <cstring>

#include "queue/clock.h"

namespace {

constexpr char kMagic[8] = {'z', 'v', 'o', 'w', 'e', 'd', '2', '\0'};
constexpr char kMagicV1[8] = {'z', 'v', 'o', 'w', 'e', 'd', '1', '\0'};

bool holdsPair(const MqOwedRecord &record)
{
    return std::memcmp(record.magic, kMagic, sizeof kMagic) == 0;
}

// The 1.2 count, when it was kept for this response queue.
bool heldByV1(const MqOwedRecord &record, const MqIdentity &response, uint32_t *owed)
{
    MqOwedRecordV1 old;
    static_assert(sizeof old <= sizeof record, "the old record lies within the new one");
    std::memcpy(&old, &record, sizeof old);
    if (std::memcmp(old.magic, kMagicV1, sizeof kMagicV1) != 0 ||
        !(MqIdentity{old.device, old.inode, old.bornSec, old.bornNsec} == response))
        return false;
    *owed = old.owed;
    return true;
}

bool samePair(const MqChannelPair &a, const MqChannelPair &b)
{
    return a.request == b.request && a.response == b.response;
}

} // namespace

MqHistory mqOwedOnPair(const MqOwedRecord &record, const MqChannelPair &pair, const MqSegment &request,
                       const MqSegment &response, uint32_t *owed, const char **why) noexcept
{
    *owed = 0;
    *why = nullptr;
    if (holdsPair(record)) {
        if (samePair(record.pair, pair)) {
            if (record.unknown == 0) {
                *owed = record.owed;
                return MqHistory::known;
            }
            *why = "a queue of the channel was truncated or changed under a call";
            return MqHistory::unknown;
        }
        // Nothing was owed on the old pair: no reply is to come from it.
        if (record.unknown == 0 && record.owed == 0)
            return MqHistory::known;
        // Both queues new, the request queue never used: an old call's reply
        // has no queue to come to.
        if (!(record.pair.request == pair.request) && !(record.pair.response == pair.response) &&
            mqNeverCarried(request))
            return MqHistory::known;
        *why = record.unknown != 0 ? "a queue of the channel was truncated or changed under a call"
               : record.pair.request == pair.request
                   ? "its response queue was made anew while replies were owed on the old one, and "
                     "requests still waiting may be answered into the new one"
                   : "its request queue was made anew while replies were owed, and they may still come";
        return MqHistory::unknown;
    }
    if (heldByV1(record, pair.response, owed))
        return MqHistory::known;
    // No count at all (a new or emptied file): certain only when no request
    // has ever been sent on the request queue and nothing was ever taken from
    // the response queue. A response queue that has carried replies may still
    // be owed one, whatever the request queue beside it shows (a new one made
    // beside it, say); what merely waits there is discarded before a call
    // sends.
    if (mqNeverCarried(request) && mqNeverTaken(response))
        return MqHistory::known;
    *why = "the channel's file was made anew (or emptied) after its queues had been used, so the replies owed "
           "to earlier calls are not known";
    return MqHistory::unknown;
}

void mqSetOwed(MqOwedRecord *record, const MqChannelPair &pair, uint32_t owed) noexcept
{
    uint32_t before = record->owed;
    if (!holdsPair(*record) || !samePair(record->pair, pair) || record->unknown != 0) {
        record->owed = 0;
        std::memset(record->magic, 0, sizeof record->magic);
        record->pair = pair;
        record->unknown = 0;
        record->owedSinceUs = 0;
        record->lastReplyUs = 0;
        std::memcpy(record->magic, kMagic, sizeof kMagic);
        before = 0;
    }
    record->owed = owed;
    if (owed == 0)
        record->owedSinceUs = 0;
    else if (before == 0 || record->owedSinceUs == 0)
        record->owedSinceUs = mqWallClockUs();
}

void mqNoteReplyTaken(MqOwedRecord *record) noexcept
{
    if (holdsPair(*record))
        record->lastReplyUs = mqWallClockUs();
}

void mqForgetOwed(MqOwedRecord *record) noexcept
{
    if (holdsPair(*record))
        record->unknown = 1;
}

bool mqPeekOwed(const MqOwedRecord &record, const MqChannelPair &pair, uint32_t *owed) noexcept
{
    *owed = 0;
    if (holdsPair(record))
        return record.unknown == 0 && (samePair(record.pair, pair) ? (*owed = record.owed, true) : record.owed == 0);
    return heldByV1(record, pair.response, owed);
}

bool mqOwedRecordFor(const MqOwedRecord &record, const MqChannelPair &pair) noexcept
{
    return holdsPair(record) && samePair(record.pair, pair);
}
