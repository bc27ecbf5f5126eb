/*
 * Turns the calls a sheet makes on its surroundings into plain text lines, kept in the order they
 * arrive. A test creates one shared Journal, hands it to the doubles it needs, runs the code and
 * compares a copy of the lines. A line starts with complete, cancel, post or resolved, followed by
 * details such as an error's domain and code. Only the journal is locked; the domain list and the
 * failure flag are plain members, to be set before the code under test runs.
 */
#pragma once
// Doubles of the sheet's surroundings: the request (how it ended), the notification center and
// the registered domains with their managers, all writing to one journal so a test can check the
// order of what happened.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/ActionExtensionContext.h"
#include "FileProvider/DomainManager.h"
#include "Ipc/NotificationCenter.h"

namespace tessel::testing {

class Journal {
public:
    void record(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy taken under the lock, so a test can walk through or edit it while other
    // threads go on recording.
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Does not enforce a single ending: each call adds a line, which is how a request that ends twice
// becomes visible.
class RecordingContext final : public platform::fileprovider::ActionExtensionContext {
public:
    RecordingContext(std::shared_ptr<Journal> journal, std::optional<std::string> domain)
        : journal_(std::move(journal)), domain_(std::move(domain)) {}
    std::optional<std::string> domainIdentifier() const override { return domain_; }
    void completeRequest() override { journal_->record("complete"); }
    void cancelRequest(const platform::foundation::Error& error) override {
        // A user-cancelled error gives, for example, cancel NSCocoaErrorDomain 3072.
        journal_->record("cancel " + error.domain() + " " + std::to_string(error.code()));
    }

private:
    std::shared_ptr<Journal> journal_;
    std::optional<std::string> domain_;
};

// A post goes to the journal only and reaches no observer. Registering one always yields the id 0
// and keeps nothing, so removal has nothing to do.
class RecordingCenter final : public platform::ipc::NotificationCenter {
public:
    explicit RecordingCenter(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void post(const std::string& name) override { journal_->record("post " + name); }
    ObserverId addObserver(const std::string&, Observer) override { return 0; }
    void removeObserver(ObserverId) override {}

private:
    std::shared_ptr<Journal> journal_;
};

// The registered domains; the manager of a registered one records the resolution signal.
class RecordingDomains final : public platform::fileprovider::DomainManager {
public:
    explicit RecordingDomains(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    // Holds a reference to the list that made it, so it must not outlive that object.
    struct Manager final : platform::fileprovider::Manager {
        Manager(RecordingDomains& owner, platform::fileprovider::Domain domain)
            : owner(owner), domain(std::move(domain)) {}
        std::filesystem::path getUserVisibleURL(const platform::fileprovider::ItemIdentifier&) override {
            return {};
        }
        void signalEnumerator(const platform::fileprovider::ItemIdentifier&) override {}
        std::shared_ptr<platform::fileprovider::Service> getService(
            const std::string&, const platform::fileprovider::ItemIdentifier&) override {
            return nullptr;
        }
        void signalErrorResolved(const platform::foundation::Error& error) override {
            owner.journal_->record("resolved " + domain.identifier + " " + domain.displayName + " " +
                                   error.domain() + " " + std::to_string(error.code()));
            // Thrown after the line is written, so a refused signal leaves the same entry as an
            // accepted one.
            if (owner.signalFails) throw platform::foundation::Error("test", 1, "the host refused");
        }
        RecordingDomains& owner;
        platform::fileprovider::Domain domain;
    };

    std::vector<platform::fileprovider::Domain> getDomains() override { return domains; }
    void addDomain(const platform::fileprovider::Domain&) override {}
    void importDomain(const platform::fileprovider::Domain&, const std::filesystem::path&) override {}
    std::optional<std::filesystem::path> removeDomain(const platform::fileprovider::Domain&,
                                                      platform::fileprovider::DomainRemovalMode) override {
        return std::nullopt;
    }
    // Looks up by identifier only and gives the manager the caller's domain, not the registered
    // one. The display name in a resolved line is therefore what the caller passed. An
    // unregistered identifier yields null.
    std::shared_ptr<platform::fileprovider::Manager> managerForDomain(
        const platform::fileprovider::Domain& domain) override {
        for (const auto& known : domains)
            if (known.identifier == domain.identifier) return std::make_shared<Manager>(*this, domain);
        return nullptr;
    }

    // Filled directly by the tests, since adding, importing and removing through the interface
    // change nothing here.
    std::vector<platform::fileprovider::Domain> domains;
    bool signalFails = false;

private:
    std::shared_ptr<Journal> journal_;
};

}  // namespace tessel::testing
