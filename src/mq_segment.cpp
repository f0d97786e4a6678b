#include "mq_segment.h"

#include <cstring>

namespace bip = boost::interprocess;

namespace {

using SlotPointer = bip::offset_ptr<MqMessage>;

constexpr size_t kSlotAlign = alignof(MqMessage);
constexpr size_t kIndexAlign = alignof(SlotPointer);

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
    size_t headerSize;  // the header, rounded up to the index alignment
    size_t indexSize;
    size_t slotSize;
    size_t total;       // the whole object, state word included
};

bool geometryOf(size_t maxMessages, size_t maxMessageSize, Geometry *out)
{
    bool overflow = false;
    out->headerSize = roundedUp(sizeof(MqHeader), kIndexAlign, &overflow);
    size_t indexBytes = 0;
    overflow |= __builtin_mul_overflow(maxMessages, sizeof(SlotPointer), &indexBytes);
    out->indexSize = roundedUp(indexBytes, kSlotAlign, &overflow);
    out->slotSize = roundedUp(maxMessageSize, kSlotAlign, &overflow) + sizeof(MqMessage);
    overflow |= out->slotSize < sizeof(MqMessage);
    size_t slotBytes = 0;
    overflow |= __builtin_mul_overflow(maxMessages, out->slotSize, &slotBytes);
    overflow |= __builtin_add_overflow(kMqHeaderOffset, out->headerSize, &out->total);
    overflow |= __builtin_add_overflow(out->total, out->indexSize, &out->total);
    overflow |= __builtin_add_overflow(out->total, slotBytes, &out->total);
    return !overflow;
}

} // namespace

MqLayout mqCheckLayout(char *base, size_t size, MqSegment *segment)
{
    if (size < sizeof(uint32_t))
        return MqLayout::tooSmall;
    const uint32_t state = __atomic_load_n(reinterpret_cast<const uint32_t *>(base), __ATOMIC_ACQUIRE);
    if (state < kMqSegmentInitialised)
        return MqLayout::unsettled;
    if (state != kMqSegmentInitialised)
        return MqLayout::badGeometry; // the creator failed while building it
    if (size < kMqHeaderOffset + sizeof(MqHeader))
        return MqLayout::tooSmall;

    MqHeader *header = reinterpret_cast<MqHeader *>(base + kMqHeaderOffset);
    Geometry geometry;
    if (header->m_max_num_msg == 0 || !geometryOf(header->m_max_num_msg, header->m_max_msg_size, &geometry) ||
        geometry.total > size)
        return MqLayout::badGeometry;
    char *index = reinterpret_cast<char *>(header) + geometry.headerSize;
    if (reinterpret_cast<char *>(header->mp_index.get()) != index)
        return MqLayout::badGeometry;

    MqSegment checked;
    checked.base = base;
    checked.size = size;
    checked.header = header;
    checked.mutex = reinterpret_cast<pthread_mutex_t *>(&header->m_mutex);
    checked.firstSlot = index + geometry.indexSize;
    checked.slotSize = geometry.slotSize;
    checked.slots = header->m_max_num_msg;
    // Each entry is written whole by the library, so a sender or receiver
    // that died midway leaves entries that still point at slots; anything
    // else is not a queue of this layout.
    const SlotPointer *entries = reinterpret_cast<const SlotPointer *>(index);
    for (size_t i = 0; i < checked.slots; ++i)
        if (!mqIsSlot(checked, entries[i].get()))
            return MqLayout::badGeometry;
    *segment = checked;
    return MqLayout::ok;
}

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
