// A queue object's bytes as another process may have left them: the layout
// check on arbitrary bytes, then puts and takes on what it accepts, while
// the header, the index and the stored lengths change between the steps as
// another process could change them. No step may read or write outside the
// bytes, nor copy more than the limits fixed when the queue was checked,
// whatever counts, positions, lengths and index entries they hold. The mutex
// is not taken: the steps run as a caller holding it would run them. Seeds
// are images of small queues that the library made and filled.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "queue/segment.h"
#include "queue/transfer.h"

namespace {

constexpr size_t kMaxSteps = 64;

void checkSegment(const MqSegment &segment, const char *image, size_t size)
{
    const char *end = image + size;
    FUZZ_CHECK(reinterpret_cast<const char *>(segment.header + 1) <= end, "header passes the end of %zu bytes", size);
    FUZZ_CHECK(segment.slots <= size && segment.slotSize <= size &&
                   segment.firstSlot + segment.slots * segment.slotSize <= end,
               "%zu slots of %zu bytes pass the end of %zu bytes", segment.slots, segment.slotSize, size);
    FUZZ_CHECK(segment.slotSize >= sizeof(MqMessage) + segment.maxMessageSize, "slots of %zu bytes cannot hold %zu",
               segment.slotSize, segment.maxMessageSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly size bytes, so that a read or write past them shows.
    std::unique_ptr<char[]> image(new char[size == 0 ? 1 : size]);
    std::memcpy(image.get(), data, size);
    MqSegment segment;
    if (mqCheckLayout(image.get(), size, &segment) != MqLayout::ok)
        return 0;
    checkSegment(segment, image.get(), size);
    // Whether the queue was ever used reads every slot, whatever it holds.
    (void) mqNeverCarried(segment);

    // The steps come from the last bytes, read before any step changes them:
    // two bytes each, what to do and with what.
    const size_t planBytes = size < 2 * kMaxSteps ? size & ~size_t{1} : 2 * kMaxSteps;
    const std::vector<uint8_t> plan(data + size - planBytes, data + size);
    const size_t maxSize = segment.maxMessageSize;
    std::vector<char> message(maxSize + 1, 'm');
    MqHeader &header = *segment.header;
    using Word = decltype(header.m_cur_num_msg);
    for (size_t i = 0; i < plan.size(); i += 2) {
        const uint8_t op = plan[i];
        const uint8_t arg = plan[i + 1];
        bool wake = false;
        MqTransfer outcome = MqTransfer::done;
        switch (op % 4) {
        case 0: {
            const size_t length = maxSize == 0 ? 0 : arg % (maxSize + 1);
            outcome = mqPutLocked(segment, message.data(), length, &wake);
            break;
        }
        case 1: {
            size_t length = 0;
            unsigned int priority = 0;
            outcome = mqTakeLocked(segment, message.data(), maxSize, &length, &priority, &wake);
            FUZZ_CHECK(outcome != MqTransfer::done || length <= maxSize, "took %zu bytes from a queue of %zu", length,
                       maxSize);
            break;
        }
        case 2: {
            // A count or position, a small value or one near a wrap.
            Word *fields[] = {&header.m_cur_num_msg, &header.m_cur_first_msg, const_cast<Word *>(&header.m_max_num_msg),
                              const_cast<Word *>(&header.m_max_msg_size)};
            const Word value = (op & 0x80) ? ~Word{0} - arg : arg;
            *fields[(op >> 2) % 4] = value;
            break;
        }
        case 3: {
            // An index entry moved, or a stored length changed.
            const size_t entry = arg % segment.slots;
            if (op & 0x80) {
                segment.index[entry] = reinterpret_cast<MqMessage *>(segment.base + (op >> 2) * arg % (size + 64));
            } else if (mqIsSlot(segment, segment.index[entry].get())) {
                segment.index[entry]->len = (op & 0x40) ? ~size_t{0} - arg : arg;
            }
            break;
        }
        }
        FUZZ_CHECK(outcome == MqTransfer::done || outcome == MqTransfer::notReady || outcome == MqTransfer::corrupt,
                   "step %u gave %d", op, static_cast<int>(outcome));
    }
    return 0;
}
