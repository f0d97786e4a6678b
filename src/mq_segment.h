// A channel's queue as the queue library lays it out in its shared-memory
// object: a state word, the library's queue header, an index of message slots
// and the slots. The module sends and receives on that header itself, with
// the library's own types and steps, so that what the application server sees
// of the queues is what the library would have made of them.
#ifndef ZOROVUDI_MQ_SEGMENT_H
#define ZOROVUDI_MQ_SEGMENT_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <boost/interprocess/ipc/message_queue.hpp>

using MqHeader = boost::interprocess::ipcdetail::mq_hdr_t<boost::interprocess::offset_ptr<void>>;
using MqMessage = boost::interprocess::ipcdetail::msg_hdr_t<boost::interprocess::offset_ptr<void>>;

// The header lies this far into the object, behind the library's state word.
constexpr size_t kMqHeaderOffset = boost::interprocess::ipcdetail::managed_open_or_create_impl<
    boost::interprocess::shared_memory_object, 0, true, false>::ManagedOpenOrCreateUserOffset;

// The state word once the creator has built the header.
constexpr uint32_t kMqSegmentInitialised = 2;

// The library's mutex is a plain process-shared pthread mutex, and glibc keeps
// its holder's thread id in it.
static_assert(sizeof(boost::interprocess::interprocess_mutex) == sizeof(pthread_mutex_t),
              "the queue mutex is expected to be a bare pthread mutex");
#ifndef __GLIBC__
#error "reading a queue mutex's holder needs glibc's pthread_mutex_t"
#endif

// A mapped queue whose layout has been checked against its object's size.
struct MqSegment {
    char *base;   // the mapping: state word first
    size_t size;  // bytes mapped, the whole object
    MqHeader *header;
    pthread_mutex_t *mutex;
    char *firstSlot;  // the message slots follow the index
    size_t slotSize;
    size_t slots;
};

// Why a mapped object is not a queue the module can use.
enum class MqLayout { ok, unsettled, tooSmall, badGeometry };

// Checks what base[0, size) holds and fills *segment when it is a queue: the
// state word says the header is built, the limits in the header fit the
// object, the index lies where the library puts it and every index entry
// points at a slot. Reads nothing outside base[0, size).
MqLayout mqCheckLayout(char *base, size_t size, MqSegment *segment);

// Whether p is the start of one of the segment's message slots.
bool mqIsSlot(const MqSegment &segment, const MqMessage *p);

// Facts read without the mutex: each word is read whole, the set of them may
// be a moment apart.
size_t mqMessagesWaiting(const MqSegment &segment);

#endif
