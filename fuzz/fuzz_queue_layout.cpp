// A queue object's bytes as another process may have left them: the layout
// check on arbitrary bytes, then puts and takes on what it accepts. Neither
// may read or write outside the bytes, whatever counts, priorities, lengths
// and index entries they hold. The mutex is not taken: the steps run as a
// caller holding it would run them. Seeds are images of small queues that the
// library made and filled.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "mq_segment.h"
#include "mq_transfer.h"

namespace {

constexpr size_t kMaxSteps = 64;

void checkSegment(const MqSegment &segment, const char *image, size_t size)
{
    const char *end = image + size;
    FUZZ_CHECK(reinterpret_cast<const char *>(segment.header + 1) <= end, "header passes the end of %zu bytes",
               size);
    FUZZ_CHECK(segment.slots <= size && segment.slotSize <= size &&
                   segment.firstSlot + segment.slots * segment.slotSize <= end,
               "%zu slots of %zu bytes pass the end of %zu bytes", segment.slots, segment.slotSize, size);
    FUZZ_CHECK(segment.slotSize >= sizeof(MqMessage) + segment.header->m_max_msg_size,
               "slots of %zu bytes cannot hold %zu", segment.slotSize,
               static_cast<size_t>(segment.header->m_max_msg_size));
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

    // The steps come from the last bytes, read before any step changes them.
    const size_t steps = size < kMaxSteps ? size : kMaxSteps;
    const std::vector<uint8_t> plan(data + size - steps, data + size);
    const size_t maxSize = segment.header->m_max_msg_size;
    std::vector<char> message(maxSize + 1, 'm');
    for (const uint8_t step : plan) {
        bool wake = false;
        MqTransfer outcome;
        if (step & 1) {
            const size_t length = maxSize == 0 ? 0 : (step >> 1) % (maxSize + 1);
            outcome = mqPutLocked(segment, message.data(), length, (step >> 5) & 3, &wake);
        } else {
            size_t length = 0;
            unsigned int priority = 0;
            outcome = mqTakeLocked(segment, message.data(), &length, &priority, &wake);
            FUZZ_CHECK(outcome != MqTransfer::done || length <= maxSize, "took %zu bytes from a queue of %zu",
                       length, maxSize);
        }
        FUZZ_CHECK(outcome == MqTransfer::done || outcome == MqTransfer::notReady || outcome == MqTransfer::corrupt,
                   "step %u gave %d", step, static_cast<int>(outcome));
        FUZZ_CHECK(mqMessagesWaiting(segment) <= segment.slots || outcome == MqTransfer::corrupt,
                   "%zu messages in %zu slots", mqMessagesWaiting(segment), segment.slots);
        if (outcome == MqTransfer::corrupt)
            break;
    }
    return 0;
}
