#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "Reachability/RouteNetlinkWatcher.h"

namespace platform::reachability {
namespace {

using namespace std::chrono_literals;
using Status = NetworkReachabilityStatus;

constexpr int kSkip = 77;

bool writeFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// A network of the child's own (user and network namespaces), so routes can be changed without
// privileges and without touching the machine's network.
bool enterPrivateNetwork() {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    writeFile("/proc/self/setgroups", "deny");
    return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Runs in the child: returns a description of the first mismatch, or nothing.
std::optional<std::string> followRouteChanges() {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Status> seen;
    RouteNetlinkWatcher watcher([&](Status status) {
        std::lock_guard lock(mutex);
        seen.push_back(status);
        changed.notify_all();
    });
    struct Step {
        const char* name;
        const char* command;  // nullptr: just the first report
        Status expected;
    };
    const Step steps[] = {
        {"a fresh network has no default route", nullptr, Status::notReachable},
        {"a default route through an up link",
         "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
         "ip addr add 10.9.0.1/24 dev v0 && ip route add default via 10.9.0.2 dev v0",
         Status::reachableEthernetOrWiFi},
        {"the route goes", "ip route del default", Status::notReachable},
        {"a default route through a modem only",
         "ip link add wwan0 type veth peer name w1 && ip link set w1 up && ip link set wwan0 up && "
         "ip addr add 10.8.0.1/24 dev wwan0 && ip route add default via 10.8.0.2 dev wwan0",
         Status::reachableCellular},
        {"the modem's link goes down", "ip link set w1 down", Status::notReachable},
    };
    size_t count = 0;
    for (const auto& step : steps) {
        if (step.command && std::system((std::string(step.command) + " 2>&1").c_str()) != 0)
            return std::string(step.name) + ": command failed";
        ++count;
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 2s, [&] { return seen.size() >= count; }))
            return std::string(step.name) + ": no report";
        if (seen.back() != step.expected)
            return std::string(step.name) + ": reported " + toString(seen.back()) + ", expected " +
                   toString(step.expected);
    }
    return std::nullopt;
}

TEST(RouteNetlinkWatcherTest, FollowsRouteAndLinkChangesOfAPrivateNetwork) {
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs ip(8)";
    pid_t child = ::fork();
    if (child == 0) {
        if (!enterPrivateNetwork()) ::_exit(kSkip);
        auto failure = followRouteChanges();
        if (failure) std::fprintf(stderr, "%s\n", failure->c_str());
        ::_exit(failure ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended with status " << status;
    if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "user and network namespaces are not available";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

}  // namespace
}  // namespace platform::reachability
