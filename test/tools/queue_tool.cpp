// Makes, fills and damages message queues for the process tests, including
// what the reference server never makes: a response queue over the reply
// limit, a queue any user may write to, a header changed after the queue
// was made, a robust mutex, an object whose size keeps changing. Run setuid
// as another user, it plays a local user who got there first.
//   queue_tool create NAME MAX_MESSAGES MAX_SIZE [MODE]   (default mode 0666)
//   queue_tool post NAME TEXT
//   queue_tool count NAME                          prints the messages waiting
//   queue_tool remove NAME
//   queue_tool grow NAME MAX_SIZE [LENGTH]         writes a new maximum size into the header, then
//                                                  queues a message claiming LENGTH bytes
//   queue_tool stuff NAME LENGTH                   queues a message claiming LENGTH bytes
//   queue_tool robust NAME                         makes the queue's mutex a robust one
//   queue_tool file NAME MODE                      a plain file of one page in the shared-memory directory
//   queue_tool flip NAME SECONDS                   an object of a queue's size, then of none, again and again
//   queue_tool flood NAME SECONDS                  posts to the queue as fast as it takes messages
#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "queue/segment.h"

namespace bip = boost::interprocess;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: queue_tool create|post|count|remove|grow|stuff|robust|file|flip|flood NAME ...\n");
    return 2;
}

// Runs change on the queue's header, mapped, as a process of its owner could.
template <typename Change>
void onHeader(const char *name, Change change)
{
    bip::shared_memory_object object(bip::open_only, name, bip::read_write);
    bip::mapped_region region(object, bip::read_write);
    MqSegment segment;
    if (mqCheckLayout(static_cast<char *>(region.get_address()), region.get_size(), &segment) != MqLayout::ok)
        throw bip::interprocess_exception("not a queue of this layout");
    change(segment);
}

// Queues a message that claims length bytes, whatever the slot holds.
void stuff(MqSegment &segment, size_t length)
{
    pthread_mutex_lock(segment.mutex);
    MqHeader &header = *segment.header;
    const size_t first = (header.m_cur_first_msg == 0 ? segment.slots : header.m_cur_first_msg) - 1;
    segment.index[first]->len = length;
    header.m_cur_first_msg = first;
    ++header.m_cur_num_msg;
    pthread_mutex_unlock(segment.mutex);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    const char *name = argv[2];
    umask(0);
    try {
        if (command == "create" && (argc == 5 || argc == 6)) {
            bip::message_queue::remove(name);
            bip::permissions permissions(argc == 6 ? std::strtoul(argv[5], nullptr, 8) : 0666);
            bip::message_queue queue(bip::create_only, name, std::strtoul(argv[3], nullptr, 10),
                                     std::strtoul(argv[4], nullptr, 10), permissions);
        } else if (command == "post" && argc == 4) {
            bip::message_queue queue(bip::open_only, name);
            queue.send(argv[3], std::strlen(argv[3]), 0);
        } else if (command == "count" && argc == 3) {
            bip::message_queue queue(bip::open_only, name);
            std::printf("%zu\n", static_cast<size_t>(queue.get_num_msg()));
        } else if (command == "remove" && argc == 3) {
            bip::message_queue::remove(name);
        } else if (command == "grow" && (argc == 4 || argc == 5)) {
            onHeader(name, [&](MqSegment &segment) {
                using Size = decltype(segment.header->m_cur_num_msg);
                *const_cast<Size *>(&segment.header->m_max_msg_size) = std::strtoull(argv[3], nullptr, 10);
                if (argc == 5)
                    stuff(segment, std::strtoull(argv[4], nullptr, 10));
            });
        } else if (command == "stuff" && argc == 4) {
            onHeader(name, [&](MqSegment &segment) { stuff(segment, std::strtoull(argv[3], nullptr, 10)); });
        } else if (command == "robust" && argc == 3) {
            onHeader(name, [&](MqSegment &segment) {
                pthread_mutexattr_t attributes;
                pthread_mutexattr_init(&attributes);
                pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
                pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
                pthread_mutex_init(segment.mutex, &attributes);
            });
        } else if (command == "file" && argc == 4) {
            const int fd = shm_open(("/" + std::string(name)).c_str(), O_RDWR | O_CREAT | O_EXCL,
                                    std::strtoul(argv[3], nullptr, 8));
            if (fd < 0 || ftruncate(fd, 4096) != 0) {
                std::perror("queue_tool file");
                return 1;
            }
            close(fd);
        } else if (command == "flip" && argc == 4) {
            // The image of a small queue, so that whoever maps it while it is
            // whole finds a queue, and faults when it shrinks.
            const std::string model = std::string(name) + ".model";
            bip::message_queue::remove(model.c_str());
            {
                bip::message_queue queue(bip::create_only, model.c_str(), 4, 64);
            }
            const int source = shm_open(("/" + model).c_str(), O_RDONLY, 0);
            struct stat status;
            fstat(source, &status);
            std::vector<char> image(status.st_size);
            if (pread(source, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
                return 1;
            close(source);
            bip::message_queue::remove(model.c_str());
            const int fd = shm_open(("/" + std::string(name)).c_str(), O_RDWR | O_CREAT, 0644);
            if (fd < 0)
                return 1;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
            while (std::chrono::steady_clock::now() < until) {
                if (pwrite(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()) ||
                    ftruncate(fd, 0) != 0)
                    return 1;
            }
            close(fd);
            shm_unlink(("/" + std::string(name)).c_str());
        } else if (command == "flood" && argc == 4) {
            bip::message_queue queue(bip::open_only, name);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
            while (std::chrono::steady_clock::now() < until)
                if (!queue.try_send("flood", 5, 0))
                    sched_yield();
        } else {
            return usage();
        }
    } catch (const bip::interprocess_exception &e) {
        std::fprintf(stderr, "queue_tool %s %s: %s\n", command.c_str(), name, e.what());
        return 1;
    }
    return 0;
}
