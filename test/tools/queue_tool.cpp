// Makes and inspects message queues for fault tests, including shapes that
// the reference server refuses to make (a response queue over the reply limit).
//   queue_tool create NAME MAX_MESSAGES MAX_SIZE   (mode 0666: for tests only)
//   queue_tool post NAME TEXT
//   queue_tool count NAME                          prints the messages waiting
//   queue_tool remove NAME
#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bip = boost::interprocess;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: queue_tool create|post|count|remove NAME ...\n");
        return 2;
    }
    const std::string command = argv[1];
    const char *name = argv[2];
    try {
        if (command == "create" && argc == 5) {
            bip::message_queue::remove(name);
            bip::permissions everyone;
            everyone.set_unrestricted();
            bip::message_queue queue(bip::create_only, name, std::strtoul(argv[3], nullptr, 10),
                                     std::strtoul(argv[4], nullptr, 10), everyone);
        } else if (command == "post" && argc == 4) {
            bip::message_queue queue(bip::open_only, name);
            queue.send(argv[3], std::strlen(argv[3]), 0);
        } else if (command == "count" && argc == 3) {
            bip::message_queue queue(bip::open_only, name);
            std::printf("%zu\n", static_cast<size_t>(queue.get_num_msg()));
        } else if (command == "remove" && argc == 3) {
            bip::message_queue::remove(name);
        } else {
            std::fprintf(stderr, "usage: queue_tool create|post|count|remove NAME ...\n");
            return 2;
        }
    } catch (const bip::interprocess_exception &e) {
        std::fprintf(stderr, "queue_tool %s %s: %s\n", command.c_str(), name, e.what());
        return 1;
    }
    return 0;
}
