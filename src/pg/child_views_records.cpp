// The records a statement changes lines of, found by their keys: an open
// addressing table of the frame's records by the bytes of their keys, each
// key column detoasted, so that the rows of one record, read from the view or
// found by a lookup, meet in one record whatever form the server gave them in.

#include "records/positions.h"

#include "child_views.h"

extern "C" {
#include "common/hashfn.h"
#include "utils/datum.h"
#include "utils/memutils.h"
}

#include <cstring>

namespace {

// A key column's value without a header of its own: detoasted, so that its
// bytes tell records apart and an index scan takes it.
Datum plainKey(const ChildView &view, int i, Datum value)
{
    if (view.keyLengths[i] == -1)
        return PointerGetDatum(PG_DETOAST_DATUM_PACKED(value));
    return value;
}

void keyBytes(const ChildView &view, int i, const Datum &value, const char **data, int32 *size)
{
    if (view.keyByValue[i]) {
        *data = reinterpret_cast<const char *>(&value);
        *size = sizeof(Datum);
    } else if (view.keyLengths[i] == -1) {
        *data = VARDATA_ANY(DatumGetPointer(value));
        *size = static_cast<int32>(VARSIZE_ANY_EXHDR(DatumGetPointer(value)));
    } else {
        *data = DatumGetPointer(value);
        *size = static_cast<int32>(datumGetSize(value, false, view.keyLengths[i]));
    }
}

// The key's bytes, one column after another, each after its length; in
// buffer when they fit.
Bytes keyImage(const ChildView &view, const Datum *key, char *buffer, int32 capacity)
{
    int64 length = 0;
    for (int i = 0; i < view.keyCount; ++i) {
        const char *data;
        int32 size;
        keyBytes(view, i, key[i], &data, &size);
        length += sizeof size + size;
    }
    char *image = length <= capacity ? buffer : static_cast<char *>(palloc(length));
    char *at = image;
    for (int i = 0; i < view.keyCount; ++i) {
        const char *data;
        int32 size;
        keyBytes(view, i, key[i], &data, &size);
        std::memcpy(at, &size, sizeof size);
        std::memcpy(at + sizeof size, data, size);
        at += sizeof size + size;
    }
    return Bytes{image, static_cast<int32>(length)};
}

bool sameImage(const PendingRecord *record, Bytes image)
{
    return record->image.length == image.length && std::memcmp(record->image.data, image.data, image.length) == 0;
}

void placeRecord(RecordSlot *slots, uint32 count, PendingRecord *record)
{
    uint32 at = record->hash & (count - 1);
    while (slots[at].record != nullptr)
        at = (at + 1) & (count - 1);
    slots[at] = RecordSlot{record->hash, record};
}

// Room for one more record, the table at most half full.
void reserveSlot(ChildFrame *frame)
{
    if (frame->slotCount != 0 && 2 * static_cast<uint64>(frame->recordCount + 1) <= frame->slotCount)
        return;
    const uint32 count = frame->slotCount == 0 ? 64 : 2 * frame->slotCount;
    RecordSlot *slots = static_cast<RecordSlot *>(
        MemoryContextAllocHuge(frame->context, sizeof(RecordSlot) * static_cast<Size>(count)));
    std::memset(slots, 0, sizeof(RecordSlot) * static_cast<Size>(count));
    for (int32 r = 0; r < frame->recordCount; ++r)
        placeRecord(slots, count, frame->records[r]);
    if (frame->slots != nullptr)
        pfree(frame->slots);
    frame->slots = slots;
    frame->slotCount = count;
}

PendingRecord *newRecord(ChildFrame *frame, const Datum *key, Bytes image, uint32 hash)
{
    const ChildView &view = *frame->shape;
    reserveSlot(frame);
    MemoryContext previous = MemoryContextSwitchTo(frame->context);
    PendingRecord *record = static_cast<PendingRecord *>(palloc0(sizeof(PendingRecord)));
    record->key = static_cast<Datum *>(palloc(sizeof(Datum) * view.keyCount));
    for (int i = 0; i < view.keyCount; ++i)
        record->key[i] = datumCopy(key[i], view.keyByValue[i], view.keyLengths[i]);
    char *copy = static_cast<char *>(palloc(image.length));
    std::memcpy(copy, image.data, image.length);
    record->image = Bytes{copy, image.length};
    record->hash = hash;
    record->lines = -1;
    if (frame->recordCount == frame->recordCapacity) {
        frame->recordCapacity = frame->recordCapacity == 0 ? 16 : 2 * frame->recordCapacity;
        const Size size = sizeof(PendingRecord *) * frame->recordCapacity;
        frame->records =
            static_cast<PendingRecord **>(frame->records == nullptr ? MemoryContextAllocHuge(frame->context, size)
                                                                    : repalloc_huge(frame->records, size));
    }
    frame->records[frame->recordCount++] = record;
    MemoryContextSwitchTo(previous);
    placeRecord(frame->slots, frame->slotCount, record);
    return record;
}

} // namespace

PendingRecord *pendingRecord(ChildFrame *frame, const Datum *given, bool add)
{
    const ChildView &view = *frame->shape;
    constexpr int kKeyColumns = 8;
    Datum plain[kKeyColumns];
    Datum *key = view.keyCount <= kKeyColumns ? plain : static_cast<Datum *>(palloc(sizeof(Datum) * view.keyCount));
    for (int i = 0; i < view.keyCount; ++i)
        key[i] = plainKey(view, i, given[i]);
    // The rows of a record most often come one after another.
    if (frame->last != nullptr) {
        bool same = true;
        for (int i = 0; i < view.keyCount && same; ++i)
            same = datum_image_eq(frame->last->key[i], key[i], view.keyByValue[i], view.keyLengths[i]);
        if (same)
            return frame->last;
    }
    char buffer[64];
    const Bytes image = keyImage(view, key, buffer, sizeof buffer);
    const uint32 hash = hash_bytes(reinterpret_cast<const unsigned char *>(image.data), image.length);
    PendingRecord *record = nullptr;
    for (uint32 at = hash & (frame->slotCount - 1); frame->slotCount != 0 && frame->slots[at].record != nullptr;
         at = (at + 1) & (frame->slotCount - 1)) {
        if (frame->slots[at].hash == hash && sameImage(frame->slots[at].record, image)) {
            record = frame->slots[at].record;
            break;
        }
    }
    if (record == nullptr && add)
        record = newRecord(frame, key, image, hash);
    if (record != nullptr)
        frame->last = record;
    return record;
}
