// The start-up of a domain's host process: where its folders come from, what it does before it
// touches them, and what a second host of the same domain does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "ChildProcess.h"
#include "DomainTestSupport.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FileProvider/DomainHostServer.h"
#include "FileProvider/DomainRegistry.h"
#include "FileProvider/Host/DeferredHandler.h"
#include "FileProvider/Host/HostFolders.h"
#include "FileProvider/Host/HostManager.h"
#include "TemporaryFolder.h"

// POSIX leaves the declaration of this array to the program itself. HostSandbox copies it so that
// a host starts with the test's own variables, apart from those the sandbox overrides.
extern char** environ;

namespace tessel {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using namespace testing;

// A throw-away home for host processes: its own data, state and configuration folders on the
// test's private session bus.
struct HostSandbox {
    TemporaryFolder folder;
    fs::path data = folder.path() / "data";
    std::shared_ptr<AppEnvironment> edition = processAppEnvironment();

    // Copies the test's variables and then overrides four of them, so the host keeps the rest but
    // resolves its home, data, state and configuration folders inside the sandbox. Going through a
    // map keeps each name unique: an inherited HOME is replaced rather than listed twice.
    std::vector<std::string> environment() const {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            // Splits at the first '=' only, so "A=b=c" becomes the name "A" with the value "b=c".
            // An entry without '=' is left out.
            auto equals = text.find('=');
            if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        variables["HOME"] = (folder.path() / "home").string();
        variables["XDG_DATA_HOME"] = data.string();
        variables["XDG_STATE_HOME"] = (folder.path() / "state").string();
        variables["XDG_CONFIG_HOME"] = (folder.path() / "config").string();
        std::vector<std::string> entries;
        for (auto& [name, value] : variables) entries.push_back(name + "=" + value);
        return entries;
    }

    // Spells out the path where the host is expected to keep a domain's state. It has to agree
    // with the XDG_DATA_HOME set in environment(), because tests use it both to plant files before
    // a host starts and to look at them afterwards.
    fs::path stateFolder(const std::string& domain) const {
        return data / edition->appName() / "FileProvider" / domain;
    }

    std::unique_ptr<ChildProcess> startHost(const std::vector<std::string>& arguments) const {
        ChildOptions options;
        options.environment = environment();
        // With both streams merged, waitUntilReady and readAll see the host's messages whichever
        // stream they are written to.
        options.mergeStandardError = true;
        return std::make_unique<ChildProcess>(TESSEL_EXTENSION_HOST, arguments, options);
    }
};

// Waits for the host's "ready" line, skipping whatever it logs before.
bool waitUntilReady(ChildProcess& host) {
    // The 30 seconds apply to each line, not to the whole wait. The loop ends in false as soon as
    // readLine has no line to give.
    while (auto line = host.readLine(std::chrono::seconds(30)))
        if (*line == "ready") return true;
    return false;
}

TEST(HostStartup, ASecondHostOfTheDomainLeavesWithoutTouchingAnyFolder) {
    HostSandbox sandbox;
    const std::string domain = testDomainIdentifier() + ".Second";
    const auto firstRoot = sandbox.folder.path() / "first";
    auto first = sandbox.startHost({"--domain", domain, "--root", firstRoot.string()});
    // The first host must be ready before the second starts, or the second could be the one that
    // gets the domain.
    ASSERT_TRUE(waitUntilReady(*first));
    // What a transfer of the running host has in flight.
    const auto inFlight = sandbox.stateFolder(domain) / "tmp" / "download-in-flight";
    // A starting host empties its temporary folder, as a later test checks. If this file survives,
    // the second host left before it got that far.
    std::ofstream(inFlight) << "half";
    ASSERT_TRUE(fs::exists(inFlight));

    // A root of its own makes any folder created by the second host visible: nothing else in the
    // test would create this path.
    const auto secondRoot = sandbox.folder.path() / "second";
    auto second = sandbox.startHost({"--domain", domain, "--root", secondRoot.string()});
    const auto output = second->readAll();
    // Finding the domain already served counts as a normal end with status 0, unlike an
    // unregistered domain, which ends the host with status 1.
    EXPECT_EQ(second->wait(), 0) << output;
    EXPECT_NE(output.find("already serves the domain " + domain), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(secondRoot));
    EXPECT_TRUE(fs::exists(inFlight));

    // The first host still serves, and a SIGTERM ends it cleanly.
    first->sendSignal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

TEST(HostStartup, ANameHeldByAnotherProcessIsReportedAsTaken) {
    const std::string domain = testDomainIdentifier() + ".Held";
    // The constructor alone claims the name: no other call is made on either object before the
    // error is expected. The holder stays in scope until the second attempt is over.
    fp::DomainHostServer holder(domain, {});
    try {
        fp::DomainHostServer second(domain, {});
        FAIL() << "the name was taken twice";
    } catch (const platform::foundation::Error& e) {
        EXPECT_EQ(e.code(), fp::DomainHostServer::kNameTaken) << e.description();
    }
}

// Plants a file, a folder with content and a link to a folder before the host starts. All three
// entries must go, yet the link's target must keep its file, so the emptying has to remove the
// link itself and not walk through it.
TEST(HostStartup, EmptiesItsTemporaryFolderWithoutFollowingLinks) {
    HostSandbox sandbox;
    const std::string domain = testDomainIdentifier() + ".Temporary";
    const auto root = sandbox.folder.path() / "replica";
    const auto temporary = sandbox.stateFolder(domain) / "tmp";
    fs::create_directories(temporary / "partial-folder");
    std::ofstream(temporary / "leftover") << "old";
    std::ofstream(temporary / "partial-folder" / "inner") << "old";
    const auto outside = sandbox.folder.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "the user's";
    fs::create_directory_symlink(outside, temporary / "link-to-outside");

    auto host = sandbox.startHost({"--domain", domain, "--root", root.string()});
    ASSERT_TRUE(waitUntilReady(*host));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_directory(temporary));
    EXPECT_TRUE(fs::is_empty(temporary));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    // The mask covers the permissions of owner, group and others, so the state folder must be
    // exactly 0700. The test created this folder itself with the default mode, so the host has to
    // set the mode on an existing folder too.
    EXPECT_EQ(fs::status(sandbox.stateFolder(domain)).permissions() & fs::perms::all, fs::perms::owner_all);
    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
}

TEST(HostStartup, TakesItsFolderFromTheDomainRegistry) {
    struct Case {
        const char* name;
        bool registered;
    };
    for (const Case& c : {Case{"registered", true}, Case{"not registered", false}}) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each case keeps the first case's registration out of sight of the
        // second.
        HostSandbox sandbox;
        const std::string domain = testDomainIdentifier() + ".Registry";
        const auto root = sandbox.folder.path() / "CloudStorage" / "Lumora-ada@example.com";
        if (c.registered) {
            // The registry goes into the sandbox's data folder, which the host reaches through
            // XDG_DATA_HOME. The host gets no --root here, so the record is its only source for
            // the folder.
            fp::DomainRegistry registry(sandbox.data / sandbox.edition->userDefaultsAppGroupIdentifier());
            registry.update([&](auto& records) {
                records.push_back({fp::Domain{domain, "ada@example.com"}, root});
            });
        }
        auto host = sandbox.startHost({"--domain", domain});
        if (c.registered) {
            ASSERT_TRUE(waitUntilReady(*host));
            EXPECT_TRUE(fs::is_directory(root));
            host->sendSignal(SIGTERM);
            EXPECT_EQ(host->wait(), 0);
        } else {
            // An unregistered host ends by itself, so its whole output can be read without a
            // signal. The state folder must still be missing: the lookup has to fail before any
            // folder is made.
            const auto output = host->readAll();
            EXPECT_EQ(host->wait(), 1);
            EXPECT_NE(output.find("the domain " + domain + " is not registered"), std::string::npos)
                << output;
            EXPECT_FALSE(fs::exists(sandbox.stateFolder(domain)));
        }
    }
}

TEST(HostFolders, TheTemporaryFolderIsOnTheReplicasFileSystemOutsideIt) {
    const fs::path root = "/home/ada/CloudStorage/Lumora-ada";
    const fs::path state = "/home/ada/.local/share/Lumora/FileProvider/d";
    struct Case {
        const char* name;
        std::map<fs::path, dev_t> devices;
        fs::path expected;
    };
    // The folder beside the replica is chosen only when it shares the replica's device and the
    // state folder does not. For a mount point, the replica is on device 2 but its parent on 1, so
    // a sibling would be on the wrong file system as well and the state folder is used. An unknown
    // device also leads to the state folder.
    const Case cases[] = {
        {"one file system", {{root, 1}, {root.parent_path(), 1}, {state, 1}}, state / "tmp"},
        {"replica on another file system",
         {{root, 2}, {root.parent_path(), 2}, {state, 1}},
         "/home/ada/CloudStorage/.Lumora-ada.tmp"},
        {"replica is a mount point", {{root, 2}, {root.parent_path(), 1}, {state, 1}}, state / "tmp"},
        {"replica unreadable", {{state, 1}}, state / "tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Devices come from the case's table, so no real mounts are needed. A path missing from
        // the table has no device, which stands for a folder that can't be read.
        auto device = [&](const fs::path& path) -> std::optional<dev_t> {
            auto found = c.devices.find(path);
            if (found == c.devices.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(fp::HostFolders::temporaryFolderFor(root, state, device), c.expected);
        // Appending an empty path adds a trailing slash. For such a path filename() is empty and
        // parent_path() is the replica itself, so without dropping the slash the temporary folder
        // could end up inside the replica.
        EXPECT_EQ(fp::HostFolders::temporaryFolderFor(root / "", state, device), c.expected);
    }
}

TEST(HostFolders, AReplicaWhoseNameIsNearTheLimitGetsATemporaryFolderNameThatFits) {
    // 254 bytes: "." before and ".tmp" after would make 259, a name no file can have.
    std::string name = "L";
    // Each of these characters takes two bytes in UTF-8, so the name has 1 + 126 * 2 + 1 = 254
    // bytes.
    for (int i = 0; i < 126; ++i) name += "\u00e9";
    name += "x";
    const fs::path root = "/home/ada/CloudStorage/" + name;
    const fs::path state = "/home/ada/.local/share/Lumora/FileProvider/d";
    // Everything but the state folder is on device 2, the parent included, which selects the
    // folder beside the replica.
    auto device = [&](const fs::path& path) -> std::optional<dev_t> { return path == state ? 1 : 2; };
    std::string expected = ".L";
    // The prefix has 2 + 124 * 2 = 250 bytes, and ".tmp" brings it to 254. One more character
    // would give 256, over the limit of 255, and half a character must not be kept, so one byte
    // stays unused.
    for (int i = 0; i < 124; ++i) expected += "\u00e9";
    EXPECT_EQ(fp::HostFolders::temporaryFolderFor(root, state, device),
              root.parent_path() / (expected + ".tmp"));
}

TEST(DeferredHandler, ACallBeforeTheReceiverWaitsForItAndOneAfterClosingIsDropped) {
    fp::DeferredHandler<bool> handler;
    std::promise<bool> delivered;
    // The thread may call before or after set() below. The value has to arrive in either order.
    std::thread early([&] { handler(true); });
    handler.set([&](bool full) { delivered.set_value(full); });
    early.join();
    EXPECT_TRUE(delivered.get_future().get());

    fp::DeferredHandler<bool> closing;
    std::atomic<int> calls = 0;
    std::thread waiting([&] { closing(false); });
    // close() has to release a caller that is already waiting; otherwise the join below would
    // never return.
    closing.close();
    waiting.join();
    // A receiver set after closing must get neither the earlier call nor the later one, so the
    // count stays at 0.
    closing.set([&](bool) { ++calls; });
    closing(true);
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tessel
