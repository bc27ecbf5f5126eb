// The other process of the notification tests.
//   post <name>...            posts each name, then exits
//   observe <name>            prints "ready", then "got <name>" for the first notification, then exits
//   observe-each <n> <name>...  prints "ready", then "got <name>" for each of the first n
//                             notifications of any of the names, in arrival order, then exits
//   store-post <path> <id>    posts a store change
//   store-observe <path>      prints "ready", then "changed <id> <self>" for the first change

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Ipc/NotificationCenter.h"
#include "Ipc/StoreChangeChannel.h"

using namespace platform::ipc;

namespace {
std::mutex mutex;
std::condition_variable cv;
std::string received;

void deliver(const std::string& line) {
    std::lock_guard lock(mutex);
    if (received.empty()) received = line;
    cv.notify_all();
}

std::vector<std::string> arrived;

int awaitCount(std::size_t count) {
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock lock(mutex);
    for (std::size_t printed = 0; printed < count; ++printed) {
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived.size() > printed; })) return 2;
        std::printf("got %s\n", arrived[printed].c_str());
        std::fflush(stdout);
    }
    return 0;
}

int awaitFirst() {
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [] { return !received.empty(); })) return 2;
    std::printf("%s\n", received.c_str());
    std::fflush(stdout);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    std::string command = argv[1];
    if (command == "post") {
        for (int i = 2; i < argc; ++i) DBusNotificationCenter::defaultCenter()->post(argv[i]);
        return 0;
    }
    if (command == "observe") {
        DBusNotificationCenter::defaultCenter()->addObserver(
            argv[2], [](const std::string& name) { deliver("got " + name); });
        return awaitFirst();
    }
    if (command == "observe-each" && argc >= 4) {
        for (int i = 3; i < argc; ++i) {
            DBusNotificationCenter::defaultCenter()->addObserver(argv[i], [](const std::string& name) {
                std::lock_guard lock(mutex);
                arrived.push_back(name);
                cv.notify_all();
            });
        }
        return awaitCount(std::strtoull(argv[2], nullptr, 10));
    }
    if (command == "store-post" && argc == 4) {
        DBusStoreChangeChannel::defaultChannel()->post(argv[2], std::strtoll(argv[3], nullptr, 10));
        return 0;
    }
    if (command == "store-observe") {
        DBusStoreChangeChannel::defaultChannel()->addObserver(argv[2], [](std::int64_t id, bool self) {
            deliver("changed " + std::to_string(id) + " " + (self ? "self" : "other"));
        });
        return awaitFirst();
    }
    return 64;
}
