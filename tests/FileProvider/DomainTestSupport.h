/*
 * Lets tests run the domain service without a real file provider, dialog or system log, and read
 * afterwards what it did. installDomainDoubles puts the manager, presenter and lookups into the
 * shared ServiceRegistry, while a KeepingLogger is handed over separately by the test. The
 * manager, service and connection fakes all refer back to one FakeDomainManager, so their calls
 * land in a single list in the order made. A test sets the public fields first, then calls the
 * service, then reads the records.
 */
#pragma once
// Doubles for the domain service's tests: an edition record with a domain identifier of this test
// process, a scripted confirmation presenter, a system logger that keeps every level, and a
// domain manager that records what it is asked.

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "FileProvider/DomainManager.h"
#include "FileProvider/FileProviderError.h"
#include "Service/DomainFolderConfirmation.h"
#include "Service/FileProviderServiceDependencies.h"
#include "SystemLog/SystemLogger.h"
#include "TestAppEnvironment.h"

namespace tessel::testing {

// Tests of several processes share one bus: the domain identifier carries this process's id.
inline std::string testDomainIdentifier() {
    // In process 4242 this gives "com.veltiq.tessel.test4242.Extension". The value is the same
    // throughout one process, so expectations can call the function again instead of storing it.
    return "com.veltiq.tessel.test" + std::to_string(getpid()) + ".Extension";
}

// The test edition: a domain identifier of this process and an App Group of the domain tests;
// REST requests go to `apiBaseURL` when given (the local fake).
inline std::shared_ptr<AppEnvironment> domainTestEnvironment(std::optional<std::string> apiBaseURL = {}) {
    TestAppEnvironment::Names names;
    names.appGroup = "group.com.veltiq.tessel.test";
    names.keychainGroup = "";
    names.appIdentifier = "com.veltiq.tessel.test";
    names.domainIdentifier = testDomainIdentifier();
    names.apiBaseURL = std::move(apiBaseURL);
    return std::make_shared<TestAppEnvironment>(std::move(names));
}

// Walks log from their own threads, so the mutex guards the list for writers and readers alike.
// Both members are mutable because log() is const in the interface.
class KeepingLogger final : public platform::systemlog::SystemLogger {
public:
    KeepingLogger() : SystemLogger("com.veltiq.tessel.test", "FileProviderService") {}
    bool isEnabled(platform::systemlog::Level) const override { return true; }
    void log(platform::systemlog::Level level, std::string_view message) const override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(message)});
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (auto& line : lines_) result.push_back(line.second);
        return result;
    }
    // Filters the copy made by messages() and takes no lock itself: std::mutex is not recursive,
    // so locking here as well would deadlock. A search limited to position 0 can match only at the
    // start of the text.
    std::vector<std::string> messagesStartingWith(const std::string& prefix) const {
        std::vector<std::string> result;
        for (auto& m : messages())
            if (m.rfind(prefix, 0) == 0) result.push_back(m);
        return result;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<platform::systemlog::Level, std::string>> lines_;
};

// Uses up the answers in order, one for each alert, and declines once they run out. With {true},
// the first question is accepted and a second is refused; with no answers, each question is
// refused but still kept in `shown`.
class ScriptedPresenter final : public ConfirmationPresenter {
public:
    explicit ScriptedPresenter(std::vector<bool> answers = {}) : answers_(std::move(answers)) {}
    long runModal(const ConfirmationAlert& alert) override {
        shown.push_back(alert);
        bool accept = next_ < answers_.size() ? answers_[next_++] : false;
        // Acceptance is the first button, so the alert must list its accepting button first; one
        // more than that value means the second button.
        return accept ? kFirstButtonResponse : kFirstButtonResponse + 1;
    }
    std::vector<ConfirmationAlert> shown;

private:
    std::vector<bool> answers_;
    std::size_t next_ = 0;
};

// A domain manager whose domains, root folder and service the test sets, and which records calls.
class FakeDomainManager final : public platform::fileprovider::DomainManager,
                                public std::enable_shared_from_this<FakeDomainManager> {
public:
    // Holds a plain reference, so the FakeDomainManager must outlive the connections, services and
    // managers it hands out.
    struct Connection final : platform::fileprovider::ServiceConnection {
        explicit Connection(FakeDomainManager& owner) : owner(owner) {}
        void setRemoteObjectInterface(const std::string& name) override { owner.record("interface " + name); }
        void resume() override { owner.record("resume"); }
        // Read at the time of the call, so a test may change the answer after the doubles are
        // installed.
        bool remoteObjectAdoptsInterface() override { return owner.adopts; }
        void sendOneWay(const std::string& member, bool flag) override {
            owner.record(member + (flag ? " true" : " false"));
        }
        void invalidate() override { owner.record("invalidate"); }
        FakeDomainManager& owner;
    };
    struct FakeService final : platform::fileprovider::Service {
        explicit FakeService(FakeDomainManager& owner) : owner(owner) {}
        const std::string& name() const override { return name_; }
        std::shared_ptr<platform::fileprovider::ServiceConnection> getFileProviderConnection() override {
            return std::make_shared<Connection>(owner);
        }
        FakeDomainManager& owner;
        std::string name_ = testDomainIdentifier();
    };
    struct FakeManager final : platform::fileprovider::Manager {
        explicit FakeManager(FakeDomainManager& owner) : owner(owner) {}
        std::filesystem::path getUserVisibleURL(const platform::fileprovider::ItemIdentifier&) override {
            // The item asked for is ignored: a test has one root, and leaving it unset makes the
            // lookup throw noSuchItem.
            if (!owner.root)
                throw platform::fileprovider::fileProviderError(
                    platform::fileprovider::FileProviderErrorCode::noSuchItem);
            return *owner.root;
        }
        void signalErrorResolved(const platform::foundation::Error& error) override {
            owner.record("resolved " + error.domain() + " " + std::to_string(error.code()));
        }
        void signalEnumerator(const platform::fileprovider::ItemIdentifier& container) override {
            owner.record("signal " + container);
        }
        std::shared_ptr<platform::fileprovider::Service> getService(
            const std::string& name, const platform::fileprovider::ItemIdentifier&) override {
            owner.record("getService " + name);
            // The call is recorded before the throw, so a failed lookup still leaves one entry in
            // the list.
            if (owner.serviceLookupFails) throw platform::foundation::Error("test", 7, "lookup failed");
            // Null means that the domain offers no service, which is a different outcome from a
            // lookup that throws.
            return owner.offersService ? std::make_shared<FakeService>(owner) : nullptr;
        }
        FakeDomainManager& owner;
    };

    std::vector<platform::fileprovider::Domain> getDomains() override {
        record("getDomains");
        return domains;
    }
    // Records without touching `domains`: after an add, getDomains still returns just what the
    // test put there. A failing add is recorded too, before it throws.
    void addDomain(const platform::fileprovider::Domain& domain) override {
        record("add " + domain.displayName);
        if (failAdd) throw platform::foundation::Error("test", 3, "add failed");
    }
    void importDomain(const platform::fileprovider::Domain& domain,
                      const std::filesystem::path& folder) override {
        record("import " + domain.displayName + " " + folder.filename().string());
    }
    std::optional<std::filesystem::path> removeDomain(
        const platform::fileprovider::Domain& domain,
        platform::fileprovider::DomainRemovalMode mode) override {
        // The quotes keep an empty display name visible in the record.
        record("remove " + domain.identifier + " '" + domain.displayName + "' mode " +
               std::to_string(static_cast<int>(mode)));
        return std::nullopt;
    }
    std::shared_ptr<platform::fileprovider::Manager> managerForDomain(
        const platform::fileprovider::Domain&) override {
        // Each call makes a new FakeManager; this loses nothing, since the state lives in the
        // owner.
        if (!hasManager) return nullptr;
        return std::make_shared<FakeManager>(*this);
    }

    // Several threads may request a synchronization at once, so appending and copying the list
    // share a lock.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // These fields have no lock. Set them before starting work that reads them on another thread.
    std::vector<platform::fileprovider::Domain> domains;
    std::optional<std::filesystem::path> root;
    bool hasManager = true;
    bool offersService = true;
    bool adopts = true;
    bool serviceLookupFails = false;
    bool failAdd = false;

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Installs the edition record, the user's e-mail and the previous-generation folder for a test.
inline void installDomainDoubles(std::shared_ptr<FakeDomainManager> manager, std::optional<std::string> mail,
                                 std::optional<std::filesystem::path> previous,
                                 std::shared_ptr<ScriptedPresenter> presenter) {
    auto& registry = ServiceRegistry::shared();
    // Must come before the installs: it clears what an earlier test left, and run later it would
    // drop the new doubles.
    registry.resetForTesting();
    registry.install<AppEnvironmentKey>(domainTestEnvironment());
    registry.install<FileProviderDomainManagerKey>(std::move(manager));
    // The lambda keeps its own copy of the optional and decides on each call, so a missing e-mail
    // shows up as an error when the service asks, not during setup.
    registry.install<DomainUserMailKey>(std::make_shared<DomainUserMailKey::Value>([mail]() -> std::string {
        if (!mail) throw platform::foundation::Error("test.mail", 1, "no e-mail");
        return *mail;
    }));
    registry.install<PreviousSyncFolderKey>(
        std::make_shared<PreviousSyncFolderKey::Value>([previous] { return previous; }));
    registry.install<ConfirmationPresenterKey>(std::move(presenter));
}

}  // namespace tessel::testing
