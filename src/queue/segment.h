// A channel's queue as the queue library lays it out in its shared-memory
// object: a state word, the library's queue header, an index of message slots
// and the slots. The module sends and receives on that header itself, with
// the library's own types and steps, so that what the application server sees
// of the queues is what the library would have made of them.
#ifndef ZOROVUDI_QUEUE_SEGMENT_H
#define ZOROVUDI_QUEUE_SEGMENT_H

#include "pure/no_server_headers.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <boost/interprocess/ipc/message_queue.hpp>

using MqHeader = boost::interprocess::ipcdetail::mq_hdr_t<boost::interprocess::offset_ptr<void>>;
using MqMessage = boost::interprocess::ipcdetail::msg_hdr_t<boost::interprocess::offset_ptr<void>>;

// The header lies this far into the object, behind the library's state word.
constexpr size_t kMqHeaderOffset =
    boost::interprocess::ipcdetail::managed_open_or_create_impl<boost::interprocess::shared_memory_object, 0, true,
                                                                false>::ManagedOpenOrCreateUserOffset;

// The state word once the creator has built the header.
constexpr uint32_t kMqSegmentInitialised = 2;

// The library's mutex is a plain process-shared pthread mutex, and glibc keeps
// its holder's thread id in it. The kind glibc records for it: process-shared
// (its bit 128), neither robust, error-checking, recursive nor
// priority-inheriting; the module only takes mutexes of that kind.
static_assert(sizeof(boost::interprocess::interprocess_mutex) == sizeof(pthread_mutex_t),
              "the queue mutex is expected to be a bare pthread mutex");
#ifndef __GLIBC__
#error "reading a queue mutex's holder needs glibc's pthread_mutex_t"
#endif
constexpr int kMqMutexKind = 128;

// A mapped queue whose layout has been checked against its object's size.
// Its geometry is fixed here, when it is opened: every count, index and
// length read from the header later is checked against these, never against
// what the header says then.
struct MqSegment {
    char *base;  // the mapping: state word first
    size_t size; // bytes mapped, the whole object
    MqHeader *header;
    pthread_mutex_t *mutex;
    boost::interprocess::offset_ptr<MqMessage> *index;
    char *firstSlot; // the message slots follow the index
    size_t slotSize;
    size_t slots;          // the queue's maximum number of messages
    size_t maxMessageSize; // and its maximum message size
};

// Why a mapped object is not a queue the module can use.
enum class MqLayout { ok, unsettled, tooSmall, badGeometry, badMutex };

// Checks what base[0, size) holds and fills *segment when it is a queue: the
// state word says the header is built, the limits in the header fit the
// object, the index lies where the library puts it, its entries point at
// distinct slots, and the mutex is of the kind the library makes. Reads
// nothing outside base[0, size).
MqLayout mqCheckLayout(char *base, size_t size, MqSegment *segment);

// The same for a header alone (the first bytes of an object of objectSize
// bytes, as read from the file): the state word, the limits against the
// object's size and the mutex kind, without the index. Gives the limits.
MqLayout mqCheckHeader(const char *bytes, size_t length, size_t objectSize, size_t *maxMessages,
                       size_t *maxMessageSize);

// What the layout check found wrong, for a failure text.
const char *mqLayoutProblem(MqLayout layout);

// Whether the header still gives the limits the segment was opened with.
bool mqSameShape(const MqSegment &segment);

// Whether p is the start of one of the segment's message slots.
bool mqIsSlot(const MqSegment &segment, const MqMessage *p);

// Facts read without the mutex: each word is read whole, the set of them may
// be a moment apart. The count is what another process wrote, to be
// compared, not trusted.
size_t mqMessagesWaiting(const MqSegment &segment);

// Whether no message has ever been taken from the queue, so that those
// waiting are all it ever carried. Messages of priority 0 go in front of the
// circular index and are taken from its end, so the index has moved by
// exactly the messages waiting, and every other slot is as the library made
// it: the library clears a taken slot's length, never its bytes, and the
// module's takes mark the slot (mqTakeLocked), so that even an empty message
// taken by a call shows. A queue whose messages can only be empty (maximum
// size 0) cannot tell, and gives false. Read without the mutex: a put or a
// take in progress makes it false, never true.
bool mqNeverTaken(const MqSegment &segment);

// Whether no message has ever passed through the queue: none waits, and none
// was ever taken (mqNeverTaken). Only empty messages taken by another process
// than a call, a whole turn of the index at a time, could leave no trace.
bool mqNeverCarried(const MqSegment &segment);

#endif
