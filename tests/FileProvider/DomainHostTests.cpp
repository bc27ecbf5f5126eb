// The domain manager of this machine against real host processes on the private session bus.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"
#include "DomainTestSupport.h"
#include "FileProvider/DBusDomainHosts.h"
#include "FileProvider/DomainHostProtocol.h"
#include "FileProvider/DomainHostServer.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProvider/Host/HostManager.h"
#include "FileProvider/LocalDomainManager.h"
#include "Foundation/ProcessInfo.h"
#include "Service/FileProviderService.h"
#include "TemporaryFolder.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using namespace std::chrono_literals;
using namespace testing;

// Checks the domain manager, the bus client and the host's server over a real session bus. The
// DomainHosts tests use HostFixture, whose manager gets a host process started; what that process
// does is read from its log file by polling. The DomainHostServer tests run the server inside this
// process, each under a bus name of its own, and call it through the client or a bare proxy. Their
// handlers run on another thread while the caller waits, so what they record is atomic or guarded
// by a mutex.
std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits until `file` holds `line`.
bool waitForLine(const fs::path& file, const std::string& line, std::chrono::milliseconds timeout = 10s) {
    // The steady clock keeps the timeout right even if the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads the whole file afresh each round, because another process is appending to it. A
        // missing file gives no lines, and a half-written line does not match until it is
        // complete.
        for (auto& l : readLines(file))
            if (l == line) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Puts the question to the bus daemon itself. Asking for the owner of a name does not activate it,
// so the check cannot start the host it is looking for.
bool nameHasOwner(const std::string& name) {
    auto connection = sdbus::createSessionBusConnection();
    bool owned = false;
    sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    return owned;
}

// Waits until no process owns `name` on the session bus: a host that logged its quit may still be
// on the bus, and a call it receives then ends without an answer instead of finding no host.
bool waitUntilNameIsFree(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!nameHasOwner(name)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Has to be a folder the session bus searches for service files, or the activation file written
// there would not start a host.
fs::path activationFolder() {
    auto data = platform::foundation::environmentValue("XDG_DATA_HOME");
    return fs::path(data ? *data : "/tmp") / "dbus-1" / "services";
}

// Wires the service, the manager and the bus client together in a temporary folder. It fills the
// shared ServiceRegistry and empties it again, so only one may exist at a time.
struct HostFixture {
    // Declared first because `log` is built from it, and so that the folder is destroyed after the
    // members that use paths inside it.
    TemporaryFolder folder;
    fs::path log = folder.path() / "host.log";
    std::shared_ptr<fp::DBusDomainHosts> hosts;
    std::shared_ptr<fp::LocalDomainManager> manager;
    const std::string mail = "ada@example.com";
    std::unique_ptr<FileProviderService> service;

    explicit HostFixture(std::vector<std::string> hostArguments = {}) {
        // Puts the log option ahead of the test's own arguments: "--no-service" gives "--log", the
        // path, "--no-service".
        hostArguments.insert(hostArguments.begin(), {"--log", log.string()});
        hosts = std::make_shared<fp::DBusDomainHosts>(
            fp::DBusDomainHosts::Configuration{activationFolder(), TESSEL_EXTENSION_HOST, hostArguments});
        manager = std::make_shared<fp::LocalDomainManager>(fp::LocalDomainManager::Configuration{
            folder.path() / "group", folder.path() / "CloudStorage", "Lumora", hosts});
        auto& registry = ServiceRegistry::shared();
        // Clears entries an earlier test may have left before the new ones go in.
        registry.resetForTesting();
        registry.install<AppEnvironmentKey>(domainTestEnvironment());
        registry.install<FileProviderDomainManagerKey>(manager);
        // Captures a copy of the address, so the registered function does not depend on the
        // fixture's lifetime.
        registry.install<DomainUserMailKey>(
            std::make_shared<DomainUserMailKey::Value>([m = mail] { return m; }));
        registry.install<PreviousSyncFolderKey>(
            std::make_shared<PreviousSyncFolderKey::Value>([] { return std::optional<fs::path>(); }));
        registry.install<ConfirmationPresenterKey>(std::make_shared<ScriptedPresenter>());
        FileProviderService::Options options;
        options.logger = std::make_shared<KeepingLogger>();
        // Returns at once, so a wait in the service costs the test no time.
        options.sleeper = [](std::chrono::nanoseconds, std::stop_token) { return false; };
        // Points the Desktop into the temporary folder, so files kept on removal do not land on
        // the real one. The folder is not created here.
        options.desktopDirectory = [d = folder.path() / "Desktop"] { return std::optional<fs::path>(d); };
        service = std::make_unique<FileProviderService>(options);
    }
    // Stops the host while its files still exist. The host may be gone already, and an exception
    // leaving a destructor would end the process, so errors are swallowed. The service is released
    // before the registry it was set up with is emptied.
    ~HostFixture() {
        try {
            hosts->stop(testDomainIdentifier());
        } catch (...) {
        }
        service.reset();
        ServiceRegistry::shared().resetForTesting();
    }
};

TEST(DomainHosts, AddingStartsTheHostThroughActivationAndRequestsReachItsService) {
    HostFixture f;
    f.service->addDomain();
    auto root = f.folder.path() / "CloudStorage" / ("Lumora-" + f.mail);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::exists(f.hosts->activationFile(testDomainIdentifier())));
    // The host starts as a separate process, so the test waits for its own report before making
    // requests.
    ASSERT_TRUE(waitForLine(f.log, "ready"));
    EXPECT_TRUE(f.service->isDomainRegistered());
    EXPECT_EQ(f.service->domainRootFolderURL(), root);

    // One call with each value, so the log shows that the flag reaches the host unchanged.
    f.service->requestSynchronization(false);
    f.service->requestSynchronization(true);
    EXPECT_TRUE(waitForLine(f.log, "requestSynchronization false"));
    EXPECT_TRUE(waitForLine(f.log, "requestSynchronization true"));

    // Removal stops the host, keeps the downloaded file beside the old root, then on the Desktop.
    std::ofstream(root / "photo.jpg") << "jpeg";
    const auto state = fp::HostManager::stateFolder("Lumora", testDomainIdentifier());
    // Makes sure there is state to lose; without this, the later check that the folder is gone
    // could pass for no reason.
    ASSERT_TRUE(fs::exists(state / fp::DomainHost::kStateFileName));
    f.service->removeDomain();
    // The host has ended when the removal returns (nothing writes to what it kept any more), and
    // what it kept for the domain is gone.
    EXPECT_FALSE(nameHasOwner(testDomainIdentifier()));
    EXPECT_FALSE(fs::exists(state));
    EXPECT_TRUE(waitForLine(f.log, "quit"));
    EXPECT_FALSE(f.service->isDomainRegistered());
    EXPECT_FALSE(fs::exists(f.hosts->activationFile(testDomainIdentifier())));
    // The Desktop folder did not exist: it is made for the kept copy.
    EXPECT_TRUE(fs::exists(f.folder.path() / "Desktop" / ("Lumora-" + f.mail + " (1)") / "photo.jpg"));
    EXPECT_FALSE(fs::exists(root));
}

// A host started without the service still has to learn of the request, so it arrives as a signal
// for the working set.
TEST(DomainHosts, WithoutAServiceTheWorkingSetIsSignalled) {
    HostFixture f({"--no-service"});
    f.service->addDomain();
    ASSERT_TRUE(waitForLine(f.log, "ready"));
    f.service->requestSynchronization(false);
    EXPECT_TRUE(
        waitForLine(f.log, std::string("signalEnumerator ") + fp::kWorkingSetContainerItemIdentifier));
    // rfind with position 0 matches only at the start of the line, so this proves that no request
    // took the service's path.
    for (auto& line : readLines(f.log)) EXPECT_EQ(line.rfind("requestSynchronization", 0), std::string::npos);
}

TEST(DomainHosts, WithNoHostReachableTheSignalFailsAsProviderNotFound) {
    HostFixture f;
    // Registered, but the activation file is gone and no host runs.
    f.manager->addDomain({testDomainIdentifier(), f.mail});
    ASSERT_TRUE(waitForLine(f.log, "ready"));
    f.hosts->stop(testDomainIdentifier());
    ASSERT_TRUE(waitForLine(f.log, "quit"));
    ASSERT_TRUE(waitUntilNameIsFree(testDomainIdentifier()));
    // Caught by hand instead of with EXPECT_THROW, because the error's code is what matters: the
    // caller must be able to tell a missing host from a host that refused.
    try {
        f.service->requestSynchronization(false);
        FAIL() << "no error";
    } catch (const platform::foundation::Error& e) {
        EXPECT_TRUE(fp::isFileProviderError(e, fp::FileProviderErrorCode::providerNotFound))
            << e.description();
    }
}

// Tests the rule alone first, then its effect at each entry of a running server. A caller whose
// user cannot be determined is treated like a stranger.
TEST(DomainHostServer, RefusesCallersOfAnotherUser) {
    struct Case {
        const char* name;
        std::optional<uid_t> callerUid;
        bool served;
    };
    const Case cases[] = {
        {"same user", ::getuid(), true},
        {"another user", ::getuid() + 1, false},
        {"unknown user", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fp::isCallerAllowed(c.callerUid, ::getuid()), c.served);
    }

    // Through the bus: a server told that every caller is another user serves nothing.
    const std::string name = testDomainIdentifier() + ".Refusing";
    std::atomic<int> received = 0;
    fp::DomainHostServer::Handlers handlers;
    handlers.signalEnumerator = [&](const std::string&) { ++received; };
    // Offers the service under the same bus name, so that the lookup and the service object can be
    // tried separately.
    handlers.serviceSource = {name, "com.veltiq.tessel.FileProviderServiceRemote", "requestSynchronization",
                              [&](bool) { ++received; }};
    // The last argument replaces the question who the caller is, so the test can pose as another
    // user without having one.
    fp::DomainHostServer server(name, handlers,
                                [](const std::string&) { return std::optional<uid_t>(::getuid() + 1); });
    fp::DBusDomainHosts hosts({activationFolder(), TESSEL_EXTENSION_HOST, {}});
    EXPECT_THROW(hosts.signalEnumerator(name, "x"), platform::foundation::Error);
    EXPECT_THROW(hosts.service(name, name, "x"), platform::foundation::Error);
    // The service object refuses too, even to a caller that skips the lookup.
    auto connection = fp::DBusDomainHosts::connectionForTesting(name);
    connection->setRemoteObjectInterface("com.veltiq.tessel.FileProviderServiceRemote");
    connection->resume();
    // Throws although it is called one-way, so the refusal does come back to the sender.
    EXPECT_THROW(connection->sendOneWay("requestSynchronization", true), platform::foundation::Error);
    connection->invalidate();
    // An error alone would not rule out that a handler ran first; the count does.
    EXPECT_EQ(received.load(), 0);
}

// Without a third argument the server finds out the caller's user by itself, and this process is
// the same user.
TEST(DomainHostServer, DefaultCredentialsServeTheSameUser) {
    const std::string name = testDomainIdentifier() + ".Serving";
    std::atomic<int> received = 0;
    fp::DomainHostServer::Handlers handlers;
    handlers.signalEnumerator = [&](const std::string&) { ++received; };
    fp::DomainHostServer server(name, handlers);
    fp::DBusDomainHosts hosts({activationFolder(), TESSEL_EXTENSION_HOST, {}});
    hosts.signalEnumerator(name, "x");
    // Checked without waiting: the call returns only after the handler has run.
    EXPECT_EQ(received.load(), 1);
    // With no serviceSource set, the lookup answers null instead of failing, unlike the refusal
    // above.
    EXPECT_EQ(hosts.service(name, name, "x"), nullptr);
}

TEST(DomainHostServer, PassesAResolvedErrorOnWithItsDomainAndCode) {
    const std::string name = testDomainIdentifier() + ".Resolved";
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int64_t>> resolved;
    fp::DomainHostServer::Handlers handlers;
    handlers.signalErrorResolved = [&](const std::string& domain, std::int64_t code) {
        std::lock_guard lock(mutex);
        resolved.emplace_back(domain, code);
    };
    fp::DomainHostServer server(name, handlers);
    // Uses a bare proxy, which pins down the method, interface and argument types on the bus
    // itself.
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, name, fp::hostprotocol::kManagerObjectPath);
    // The variable's type matters: the message signature is derived from the C++ types, so a plain
    // int would be sent as a 32-bit value and not match the 64-bit code.
    for (std::int64_t code : {-1000, -1004})
        proxy->callMethod(fp::hostprotocol::kSignalErrorResolved)
            .onInterface(fp::hostprotocol::kManagerInterface)
            .withArguments(std::string(platform::foundation::kFileProviderErrorDomain), code);
    std::lock_guard lock(mutex);
    EXPECT_EQ(resolved, (std::vector<std::pair<std::string, std::int64_t>>{
                            {platform::foundation::kFileProviderErrorDomain, -1000},
                            {platform::foundation::kFileProviderErrorDomain, -1004}}));
}

TEST(DomainHostServer, AnswersWhetherTheHostSettledOnlyWhereOfferedAndOnlyToItsUser) {
    // Opens a connection for each question and returns the host's answer; a refused or unknown
    // call leaves as sdbus::Error.
    auto ask = [](const std::string& name, std::uint32_t timeout) {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, name, fp::hostprotocol::kManagerObjectPath);
        bool settled = false;
        proxy->callMethod(fp::hostprotocol::kWaitUntilSettled)
            .onInterface(fp::hostprotocol::kManagerInterface)
            .withArguments(timeout)
            .storeResultsTo(settled);
        return settled;
    };
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> asked;
    fp::DomainHostServer::Handlers handlers;
    // Makes the answer depend on the timeout: 2000 gives true and 50 gives false, so a fixed reply
    // from the server would be noticed. The number on the bus is taken as milliseconds.
    handlers.waitUntilSettled = [&](std::chrono::milliseconds timeout) {
        std::lock_guard lock(mutex);
        asked.push_back(timeout);
        return timeout.count() > 100;
    };
    {
        const std::string name = testDomainIdentifier() + ".Settled";
        // Lives only until the end of its block, which takes the name off the bus before the next
        // server starts.
        fp::DomainHostServer server(name, handlers);
        EXPECT_TRUE(ask(name, 2000));
        EXPECT_FALSE(ask(name, 50));
    }
    {
        const std::string name = testDomainIdentifier() + ".SettledForOthers";
        fp::DomainHostServer server(name, handlers,
                                    [](const std::string&) { return std::optional<uid_t>(::getuid() + 1); });
        EXPECT_THROW(ask(name, 2000), sdbus::Error);
    }
    {
        // A packaged build's host offers no such call.
        const std::string name = testDomainIdentifier() + ".NotOffered";
        // With the handler left empty the call fails, rather than answering false as if the host
        // were still busy.
        fp::DomainHostServer server(name, fp::DomainHostServer::Handlers{});
        EXPECT_THROW(ask(name, 2000), sdbus::Error);
    }
    std::lock_guard lock(mutex);
    // Four questions were asked, but only the two to the first server may appear; the refused one
    // must not have reached the handler.
    EXPECT_EQ(asked, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000),
                                                             std::chrono::milliseconds(50)}));
}

TEST(DomainHostServer, HandsAnImportOnAndAnswersItsRefusalToTheCaller) {
    const std::string name = testDomainIdentifier() + ".Import";
    std::mutex mutex;
    std::vector<std::string> imported;
    fp::DomainHostServer::Handlers handlers;
    // Stands for a host that refuses one folder. The throw comes before the recording, so a
    // refused folder never enters the list.
    handlers.importFolder = [&](const std::string& folder) {
        if (folder == "/home/ada") throw std::runtime_error("it holds the synchronised folder");
        std::lock_guard lock(mutex);
        imported.push_back(folder);
    };
    fp::DomainHostServer server(name, handlers);
    fp::DBusDomainHosts hosts({activationFolder(), TESSEL_EXTENSION_HOST, {}});
    // The blanks and brackets in the path must arrive unchanged, as the final comparison shows.
    hosts.importFolder(name, "/home/ada/Lumora old (1)");
    try {
        hosts.importFolder(name, "/home/ada");
        FAIL() << "a refused import succeeded";
    } catch (const platform::foundation::Error& e) {
        // The handler's own text has to survive the way over the bus, since it tells the caller
        // why the import was refused.
        EXPECT_NE(e.description().find("it holds the synchronised folder"), std::string::npos)
            << e.description();
        // A refusal must not look like an absent host, which the next call produces for
        // comparison.
        EXPECT_FALSE(fp::isFileProviderError(e, fp::FileProviderErrorCode::providerNotFound));
    }
    try {
        // Nobody owns this name and no activation file was written for it, so there is nothing the
        // bus could start.
        hosts.importFolder(testDomainIdentifier() + ".Nobody", "/home/ada/Lumora old (1)");
        FAIL() << "an import reached no host and succeeded";
    } catch (const platform::foundation::Error& e) {
        EXPECT_TRUE(fp::isFileProviderError(e, fp::FileProviderErrorCode::providerNotFound))
            << e.description();
    }
    std::lock_guard lock(mutex);
    // Of the three imports only the accepted one was handed on.
    EXPECT_EQ(imported, (std::vector<std::string>{"/home/ada/Lumora old (1)"}));
}

}  // namespace
}  // namespace tessel
