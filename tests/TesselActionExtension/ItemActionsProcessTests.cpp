// The lumora-item-actions program as the host starts it: without a usable domain it says why and
// ends with the usage status (never a crash); while one sheet of a domain runs, a second start
// for that domain gives up with the cancelled status and leaves the first running.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <mutex>

#include "ChildProcess.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FileProvider/ActionSheetInstance.h"
#include "FileProvider/LocalDomainManager.h"
#include "Foundation/UserDirectories.h"
#include "TesselActionExtension/ItemActionsProgram.h"

namespace tessel {
namespace {

// Fills the manager's need for hosts with calls that do nothing. The tests here only read and add
// registrations, so no domain host has to run.
struct NoHosts final : platform::fileprovider::DomainHosts {
    void start(const platform::fileprovider::DomainRecord&) override {}
    void stop(const std::string&) override {}
    void signalEnumerator(const std::string&, const platform::fileprovider::ItemIdentifier&) override {}
    void signalErrorResolved(const std::string&, const std::string&, std::int64_t) override {}
    void importFolder(const std::string&, const std::filesystem::path&) override {}
    std::shared_ptr<platform::fileprovider::Service> service(
        const std::string&, const std::string&, const platform::fileprovider::ItemIdentifier&) override {
        return nullptr;
    }
};

// The domains of the program's own edition record, in the session's data folder.
platform::fileprovider::LocalDomainManager programDomains() {
    auto record = processAppEnvironment();
    const char* data = std::getenv("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME counts as unset, as the XDG base directory rules ask. With /tmp/data
    // the domains lie under /tmp/data, without it under .local/share in HOME, which must then be
    // set.
    const std::filesystem::path home = data && *data
                                           ? std::filesystem::path(data)
                                           : std::filesystem::path(std::getenv("HOME")) / ".local/share";
    return platform::fileprovider::LocalDomainManager({home / record->userDefaultsAppGroupIdentifier(),
                                                       home / "CloudStorage", record->appName(),
                                                       std::make_shared<NoHosts>()});
}

// Tells when a bus name gets an owner, from the bus's own signal.
class NameOwnerWatch {
public:
    // Hears only changes of ownership and does not ask for the present owner, so create the watch
    // before starting the process that takes the name. The handler is registered before the event
    // loop starts, so no signal arrives without it.
    explicit NameOwnerWatch(std::string name)
        : name_(std::move(name)),
          connection_(sdbus::createSessionBusConnection()),
          proxy_(sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {
        proxy_->uponSignal("NameOwnerChanged")
            .onInterface("org.freedesktop.DBus")
            .call([this](const std::string& name, const std::string&, const std::string& owner) {
                // The signal carries the name, its old owner and its new owner. An empty new owner
                // means that the name was given up, which must not count as taken.
                if (name != name_ || owner.empty()) return;
                std::lock_guard lock(mutex_);
                // Set under the lock and never cleared, so a wait that begins after the signal
                // returns at once, even if the name has been released since.
                owned_ = true;
                changed_.notify_all();
            });
        proxy_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    // Stops the loop before the members go. The mutex and the condition variable are declared
    // after the connection and so destroyed before it, while the handler on the loop's thread uses
    // both.
    ~NameOwnerWatch() { connection_->leaveEventLoop(); }
    // Returns false when the time runs out without an owner; the predicate also keeps a spurious
    // wake-up from passing as success.
    bool waitForOwner(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return owned_; });
    }

private:
    std::string name_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool owned_ = false;
};

TEST(ItemActionsProcess, WithoutAUsableDomainItSaysWhyAndEndsWithTheUsageStatus) {
    // In turn: no option, an option without its value, an empty value in both spellings, and a
    // well-formed identifier that no domain has.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--domain"}, {"--domain", ""}, {"--domain="}, {"--domain", "com.example.not.registered"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.empty() ? std::string("no arguments") : arguments.back());
        testing::ChildProcess child(ITEM_ACTIONS_PATH, arguments);
        EXPECT_EQ(child.wait(), ItemActionsProgram::kUsage);
    }
}

TEST(ItemActionsProcess, ASecondSheetForTheSameDomainGivesUpAndTheFirstStays) {
    auto domains = programDomains();
    const std::string identifier = processAppEnvironment()->fileProviderDomainIdentifier();
    bool registered = false;
    for (const auto& domain : domains.getDomains())
        registered = registered || domain.identifier == identifier;
    // Registered only when missing, so an entry already in the session's data folder is used as it
    // is.
    if (!registered) domains.addDomain({identifier, "demo@lumora.test"});

    NameOwnerWatch watch(platform::fileprovider::ActionSheetInstance::busName(identifier));
    testing::ChildProcess first(ITEM_ACTIONS_PATH, {"--domain", identifier});
    // The second program starts only once the first owns the bus name. Started together, either
    // could win, and the second might then stay open instead of giving up.
    ASSERT_TRUE(watch.waitForOwner());
    testing::ChildProcess second(ITEM_ACTIONS_PATH, {"--domain", identifier});
    EXPECT_EQ(second.wait(), ProcessActionExtensionContext::kCancelled);
    // The first still holds the sheet.
    EXPECT_FALSE(platform::fileprovider::ActionSheetInstance::claim(identifier, [] {}));
}

}  // namespace
}  // namespace tessel
