// The real lumora-extension follows the machine's network: a pause for "server unreachable" ends
// when NetworkManager reports the network back, not only when the pause's backoff runs out. The
// NetworkManager is a scripted one on the session's private bus, which the host is given as its
// system bus.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EndToEndSupport.h"
#include "HostEndToEnd.h"
#include "NetworkManagerDouble.h"

namespace tessel {
namespace {

using testing::HostEndToEnd;
using testing::NetworkManagerDouble;
using namespace std::chrono_literals;

// NetworkManager's own numbers: disconnected, and connected with the internet proven.
constexpr std::uint32_t kDisconnected = 20, kConnectedGlobal = 70;
constexpr std::uint32_t kConnectivityNone = 1, kConnectivityFull = 4;

// Reads the host's output until a line holds `text`; false at the deadline or at its end.
bool waitForLine(testing::ChildProcess& host, const std::string& text, std::chrono::seconds timeout,
                 std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        auto line = host.readLine(left);
        if (!line) return false;
        seen += *line + "\n";
        if (line->find(text) != std::string::npos) return true;
    }
}

TEST(HostReachability, APauseForAnUnreachableServiceEndsWhenTheNetworkComesBack) {
    HostEndToEnd session;
    // Signed in: the token the host's requests carry is in the keyring.
    const auto signIn = endtoend::signInAndWaitForTheHost(session);
    ASSERT_FALSE(signIn.domain.empty());
    NetworkManagerDouble networkManager(
        kDisconnected, kConnectivityNone, "", true,
        {[&] { return sdbus::createSessionBusConnectionWithAddress(session.busAddress()); },
         platform::reachability::kNetworkManagerService});

    // A host of its own whose service lies behind no route: a multicast address, to which every
    // connection fails at once as it does on a machine without a network.
    std::vector<std::string> environment;
    for (const auto& variable : session.environment())
        if (!variable.starts_with("TESSEL_SERVICE_HOST=")) environment.push_back(variable);
    environment.push_back("TESSEL_SERVICE_HOST=224.0.0.1:443");
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + session.busAddress());
    testing::ChildOptions options;
    options.environment = environment;
    options.mergeStandardError = true;
    testing::ChildProcess host(
        HostEndToEnd::executable("lumora-extension").string(),
        {"--domain", "com.veltiq.tessel.tests.Reachability", "--root", (session.home() / "offline").string()},
        options);

    // Each failed attempt doubles the pause (2 s, then 4 s, then 8 s): after the third, the
    // backoff leaves the network's return seconds to be seen on its own.
    std::string seen;
    for (int pause = 1; pause <= 3; ++pause)
        ASSERT_TRUE(waitForLine(host, "lumora-extension: paused: server unreachable", 120s, seen))
            << "pause " << pause << "\n"
            << seen;
    networkManager.set(kConnectedGlobal, kConnectivityFull, "802-3-ethernet");
    EXPECT_TRUE(
        waitForLine(host, "lumora-extension: resumed after NSFileProviderErrorDomain -1004", 60s, seen))
        << seen;
}

}  // namespace
}  // namespace tessel
