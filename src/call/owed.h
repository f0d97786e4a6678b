// The replies owed on a channel: calls that gave up after their request was
// sent leave their replies to come, and the next call must take those before
// its own (replies carry nothing that pairs them with their requests). The
// count lives in the channel's file (call/channel_file.h), keyed by the pair of
// queues it belongs to, and is changed with the put or take that changes it.
//
// When the pair is not the one the count was kept for (the server made a
// queue anew, the file was removed or emptied), the count is worked out only
// where it is certain: nothing was owed on the old pair; or both queues are
// new and the new request queue has never carried a request, so no reply to
// come can be an old call's; or the file holds no count and neither queue has
// carried a message that was taken (what waits in the response queue then is
// all it ever held, and is discarded before a call sends). Otherwise the
// channel's history is unknown, and the calls on it fail until an operator
// empties it (kavrin_channel_reset), rather than guess and take another
// call's reply. README.md beside this file says what each of these rests on.
#ifndef ZOROVUDI_CALL_OWED_H
#define ZOROVUDI_CALL_OWED_H

#include "pure/no_server_headers.h"

#include <cstdint>

#include "call/identity.h"
#include "queue/segment.h"

struct MqChannelPair {
    MqIdentity request;
    MqIdentity response;
};

// What the channel's file holds at its start.
struct MqOwedRecord {
    char magic[8];
    MqChannelPair pair;
    uint32_t owed;
    uint32_t unknown; // not 0: a queue of the pair changed under a call
    // For an operator judging a channel whose count stays above 0 (1.3 kept
    // the fields above only), wall-clock microseconds, 0 for none: since when
    // the count has not been back at 0 (between sound calls it is), and when
    // a call last took a message from the response queue.
    int64_t owedSinceUs;
    int64_t lastReplyUs;
};

// The record kept by version 1.2, keyed by the response queue alone: read so
// that a channel in use across an upgrade keeps its count.
struct MqOwedRecordV1 {
    char magic[8];
    uint64_t device;
    uint64_t inode;
    int64_t bornSec;
    uint32_t bornNsec;
    uint32_t owed;
};

enum class MqHistory { known, unknown };

// The replies owed on the pair (request and response are its queues,
// mapped), or unknown with *why saying what is not known.
MqHistory mqOwedOnPair(const MqOwedRecord &record, const MqChannelPair &pair, const MqSegment &request,
                       const MqSegment &response, uint32_t *owed, const char **why) noexcept;

// Records the count for the pair. The record is rewritten for a pair it was
// not kept for with its count cleared first, so that a writer killed midway
// leaves one that holds no pair.
void mqSetOwed(MqOwedRecord *record, const MqChannelPair &pair, uint32_t owed) noexcept;

// A call took a message from the response queue (for owedSince's reader).
void mqNoteReplyTaken(MqOwedRecord *record) noexcept;

// Marks what is owed on the recorded pair as unknown.
void mqForgetOwed(MqOwedRecord *record) noexcept;

// For a listing, without the queues: the count when the record holds it for
// the pair, or nothing owed on any queue; false when only a call can tell.
bool mqPeekOwed(const MqOwedRecord &record, const MqChannelPair &pair, uint32_t *owed) noexcept;

// Whether the record is kept, in this version's form, for the pair.
bool mqOwedRecordFor(const MqOwedRecord &record, const MqChannelPair &pair) noexcept;

#endif
