/*
 * Decides whether a block of shared memory has the layout of a Boost message_queue, and answers
 * questions about one that has. The sizes are worked out again from the two limits in the header
 * and held against the object's size before the index and the slots are looked at. A full check
 * that passes fills an MqSegment, and the later functions take their bounds and addresses from
 * that copy, since other processes can still change the header and the index. Nothing here takes
 * the queue's mutex.
 */
#include "queue/segment.h"

#include <cstring>
#include <vector>

namespace bip = boost::interprocess;

namespace {

using SlotPointer = bip::offset_ptr<MqMessage>;

constexpr size_t kSlotAlign = alignof(MqMessage);
constexpr size_t kIndexAlign = alignof(SlotPointer);

// The flag is set but not cleared here, so one flag can gather several calls. With align 8, size
// 13 is padded to 20 and gives 16, while 16 is padded to 23 and stays 16.
size_t roundedUp(size_t size, size_t align, bool *overflow)
{
    size_t padded = 0;
    if (__builtin_add_overflow(size, align - 1, &padded))
        *overflow = true;
    return padded / align * align;
}

// The sizes that the library's get_mem_size and initialize_memory derive from
// the two limits, worked out without wrapping round.
struct Geometry {
    size_t headerSize; // the header, rounded up to the index alignment
    size_t indexSize;
    size_t slotSize;
    size_t total; // the whole object, state word included
};

// On false the sizes in `out` have wrapped and must not be used.
bool geometryOf(size_t maxMessages, size_t maxMessageSize, Geometry *out)
{
    bool overflow = false;
    out->headerSize = roundedUp(sizeof(MqHeader), kIndexAlign, &overflow);
    size_t indexBytes = 0;
    overflow |= __builtin_mul_overflow(maxMessages, sizeof(SlotPointer), &indexBytes);
    out->indexSize = roundedUp(indexBytes, kSlotAlign, &overflow);
    out->slotSize = roundedUp(maxMessageSize, kSlotAlign, &overflow) + sizeof(MqMessage);
    // An unsigned sum that wrapped is smaller than either of its terms.
    overflow |= out->slotSize < sizeof(MqMessage);
    size_t slotBytes = 0;
    overflow |= __builtin_mul_overflow(maxMessages, out->slotSize, &slotBytes);
    overflow |= __builtin_add_overflow(kMqHeaderOffset, out->headerSize, &out->total);
    overflow |= __builtin_add_overflow(out->total, out->indexSize, &out->total);
    overflow |= __builtin_add_overflow(out->total, slotBytes, &out->total);
    return !overflow;
}

} // namespace

namespace {

int mutexKind(const MqHeader &header)
{
    const pthread_mutex_t &mutex = reinterpret_cast<const pthread_mutex_t &>(header.m_mutex);
    return __atomic_load_n(&mutex.__data.__kind, __ATOMIC_RELAXED);
}

// The state word and the limits against the object's size, from a header
// that lies in full within the bytes given.
MqLayout checkHeader(const char *base, size_t size, size_t objectSize, Geometry *geometry)
{
    if (size < sizeof(uint32_t))
        return MqLayout::tooSmall;
    // Acquire keeps the header reads below from moving ahead of this one.
    const uint32_t state = __atomic_load_n(reinterpret_cast<const uint32_t *>(base), __ATOMIC_ACQUIRE);
    if (state < kMqSegmentInitialised)
        return MqLayout::unsettled;
    if (state != kMqSegmentInitialised)
        return MqLayout::badGeometry; // the creator failed while building it
    if (size < kMqHeaderOffset + sizeof(MqHeader))
        return MqLayout::tooSmall;
    const MqHeader *header = reinterpret_cast<const MqHeader *>(base + kMqHeaderOffset);
    // The order matters: the total means something only once geometryOf has returned true.
    // Refusing zero slots also keeps the later `% segment.slots` from dividing by zero.
    if (header->m_max_num_msg == 0 || !geometryOf(header->m_max_num_msg, header->m_max_msg_size, geometry) ||
        geometry->total > objectSize)
        return MqLayout::badGeometry;
    if (mutexKind(*header) != kMqMutexKind)
        return MqLayout::badMutex;
    return MqLayout::ok;
}

} // namespace

// `*segment` is written only when the answer is ok.
MqLayout mqCheckLayout(char *base, size_t size, MqSegment *segment)
{
    Geometry geometry;
    const MqLayout header = checkHeader(base, size, size, &geometry);
    if (header != MqLayout::ok)
        return header;

    MqSegment checked;
    checked.base = base;
    checked.size = size;
    checked.header = reinterpret_cast<MqHeader *>(base + kMqHeaderOffset);
    checked.mutex = reinterpret_cast<pthread_mutex_t *>(&checked.header->m_mutex);
    char *index = reinterpret_cast<char *>(checked.header) + geometry.headerSize;
    // The stored offset pointer must lead to the very place worked out from the sizes, as the
    // entries are read from there.
    if (reinterpret_cast<char *>(checked.header->mp_index.get()) != index)
        return MqLayout::badGeometry;
    checked.index = reinterpret_cast<SlotPointer *>(index);
    checked.firstSlot = index + geometry.indexSize;
    checked.slotSize = geometry.slotSize;
    checked.slots = checked.header->m_max_num_msg;
    checked.maxMessageSize = checked.header->m_max_msg_size;
    // Each entry is written whole by the library, so a sender or receiver
    // that died midway leaves entries that still point at distinct slots;
    // anything else is not a queue of this layout.
    std::vector<bool> used(checked.slots, false);
    for (size_t i = 0; i < checked.slots; ++i) {
        const MqMessage *slot = checked.index[i].get();
        // Must come before the division, which gives a valid number only for a pointer at the
        // start of a slot. With slots of 128 bytes, a distance of 256 is slot 2.
        if (!mqIsSlot(checked, slot))
            return MqLayout::badGeometry;
        const size_t which =
            static_cast<size_t>(reinterpret_cast<const char *>(slot) - checked.firstSlot) / checked.slotSize;
        if (used[which])
            return MqLayout::badGeometry;
        used[which] = true;
    }
    *segment = checked;
    return MqLayout::ok;
}

// `length` may cover just the start of an object of `objectSize` bytes. The index and slots are
// not checked, and the two limits are set only on ok.
MqLayout mqCheckHeader(const char *bytes, size_t length, size_t objectSize, size_t *maxMessages, size_t *maxMessageSize)
{
    Geometry geometry;
    const MqLayout layout = checkHeader(bytes, length, objectSize, &geometry);
    if (layout == MqLayout::ok) {
        const MqHeader *header = reinterpret_cast<const MqHeader *>(bytes + kMqHeaderOffset);
        *maxMessages = header->m_max_num_msg;
        *maxMessageSize = header->m_max_msg_size;
    }
    return layout;
}

const char *mqLayoutProblem(MqLayout layout)
{
    switch (layout) {
    case MqLayout::ok:
        return "a queue";
    case MqLayout::unsettled:
        return "not set up yet by its creator";
    case MqLayout::tooSmall:
    case MqLayout::badGeometry:
        break;
    case MqLayout::badMutex:
        return "its mutex is not of the kind the queue library makes (process-shared, neither robust nor "
               "error-checking)";
    }
    return "not a message queue of this layout (Boost 1.74 message_queue, 64-bit)";
}

// The copy's addresses were derived from these limits, so they hold only while the header still
// shows the same values.
bool mqSameShape(const MqSegment &segment)
{
    const MqHeader &header = *segment.header;
    return __atomic_load_n(&header.m_max_num_msg, __ATOMIC_RELAXED) == segment.slots &&
           __atomic_load_n(&header.m_max_msg_size, __ATOMIC_RELAXED) == segment.maxMessageSize &&
           mutexKind(header) == kMqMutexKind;
}

// Compares addresses as integers and never follows `p`, which may hold anything. With 4 slots of
// 128 bytes, offset 384 is slot 3, 512 is past the end and 130 is inside a slot.
bool mqIsSlot(const MqSegment &segment, const MqMessage *p)
{
    const uintptr_t first = reinterpret_cast<uintptr_t>(segment.firstSlot);
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    if (at < first)
        return false;
    const uintptr_t offset = at - first;
    return offset / segment.slotSize < segment.slots && offset % segment.slotSize == 0;
}

size_t mqMessagesWaiting(const MqSegment &segment)
{
    return __atomic_load_n(&segment.header->m_cur_num_msg, __ATOMIC_ACQUIRE);
}

// Judges by traces: the waiting entries must end exactly where the index wraps, and each free slot
// must have length 0 and zero leading bytes.
bool mqNeverTaken(const MqSegment &segment)
{
    // Without payload, a used slot would look just like a fresh one.
    if (segment.maxMessageSize == 0)
        return false;
    const MqHeader &header = *segment.header;
    const size_t count = __atomic_load_n(&header.m_cur_num_msg, __ATOMIC_ACQUIRE);
    const size_t first = __atomic_load_n(&header.m_cur_first_msg, __ATOMIC_RELAXED);
    // The first two tests also bound the loop below, where `slots - count` must not wrap. With 8
    // slots, first 5 and count 3 pass, leaving positions 0 to 4 free.
    if (count > segment.slots || first >= segment.slots || (first + count) % segment.slots != 0)
        return false;
    const size_t probe = segment.maxMessageSize < sizeof(uint32_t) ? segment.maxMessageSize : sizeof(uint32_t);
    // The free positions of the index: from the end of those waiting round
    // to their first.
    for (size_t free = 0; free < segment.slots - count; ++free) {
        const MqMessage *slot = segment.index[(first + count + free) % segment.slots].get();
        // The entry may have changed since mqCheckLayout, so it is tested again before it is
        // followed.
        if (!mqIsSlot(segment, slot))
            return false;
        const char *data = reinterpret_cast<const char *>(slot) + sizeof(MqMessage);
        if (__atomic_load_n(&slot->len, __ATOMIC_RELAXED) != 0)
            return false;
        for (size_t b = 0; b < probe; ++b)
            if (__atomic_load_n(&data[b], __ATOMIC_RELAXED) != 0)
                return false;
    }
    return true;
}

// With nothing waiting, the free positions are the whole index, so every slot is examined.
bool mqNeverCarried(const MqSegment &segment)
{
    return mqMessagesWaiting(segment) == 0 && mqNeverTaken(segment);
}
