#include "FileProvider/Host/DomainHost.h"

#include <iostream>

#include "Foundation/Error.h"

namespace platform::fileprovider {

DomainHost::DomainHost(Options options) : options_(std::move(options)) {
    if (!options_.log)
        options_.log = [](const std::string& line) {
            std::cerr << "lumora-extension: " << line << std::endl;
        };
    std::error_code error;
    std::filesystem::create_directories(options_.stateFolder, error);
    std::filesystem::create_directories(options_.temporaryFolder, error);
    state_ = std::make_shared<HostStateDatabase>(options_.stateFolder / kStateFileName);
    for (const auto& problem : state_->checkInvariants()) options_.log("state: " + problem);
    replica_ = std::make_shared<ReplicaFolder>(options_.replicaRoot);
    launcher_ =
        std::make_shared<ItemActionsLauncher>(options_.itemActionsExecutable, options_.domainIdentifier);

    SyncDriver::Options driverOptions;
    driverOptions.temporaryFolder = options_.temporaryFolder;
    driverOptions.maximumParallelDownloads = options_.maximumParallelDownloads;
    driverOptions.backoffBase = options_.backoffBase;
    driverOptions.backoffCap = options_.backoffCap;
    driverOptions.log = options_.log;
    if (options_.sendLocalChanges) {
        LocalChangeSender::Options senderOptions;
        senderOptions.temporaryFolder = options_.temporaryFolder;
        senderOptions.quietInterval = options_.quietInterval;
        senderOptions.backoffBase = options_.backoffBase;
        senderOptions.backoffCap = options_.backoffCap;
        senderOptions.watchLimit = options_.watchLimit;
        senderOptions.log = options_.log;
        sender_ = std::make_unique<LocalChangeSender>(state_, replica_, std::move(senderOptions));
        driverOptions.localPass = [sender = sender_.get()] { return sender->pass(); };
    }
    driverOptions.startSignIn = [launcher = launcher_, relay = relay_, log = options_.log] {
        if (!launcher->launch(
                [relay](int status) { relay->with([&](SyncDriver& d) { d.signInFinished(status); }); })) {
            log("cannot start " + launcher->executable().string());
            return false;
        }
        return true;
    };
    driver_ = std::make_unique<SyncDriver>(state_, replica_, std::move(driverOptions));

    HostManager::Handlers handlers;
    handlers.signalEnumerator = [relay = relay_](const ItemIdentifier&) {
        relay->with([](SyncDriver& d) { d.signalChanges(); });
    };
    handlers.signalErrorResolved = [relay = relay_](const foundation::Error& resolved) {
        relay->with([&](SyncDriver& d) { d.errorResolved(resolved.domain(), resolved.code()); });
    };
    handlers.requestDownload = [relay = relay_](const ItemIdentifier& item) {
        relay->with([&](SyncDriver& d) { d.requestDownload(item); });
    };
    handlers.itemsInFlight = [relay = relay_] {
        std::lock_guard lock(relay->mutex);
        return relay->sender ? relay->sender->itemsInFlight() : std::vector<FileProviderItem>{};
    };
    manager_ = std::make_shared<HostManager>(options_.temporaryFolder, std::move(handlers), state_);
}

DomainHost::~DomainHost() {
    stop();
}

void DomainHost::start(std::shared_ptr<ReplicatedExtension> extension) {
    // What a killed process left in the temporary folder is never moved into place: no record
    // says what it holds.
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(options_.temporaryFolder, ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        std::filesystem::remove_all(it->path(), ignored);
    {
        std::lock_guard lock(relay_->mutex);
        relay_->driver = driver_.get();
        relay_->sender = sender_.get();
    }
    if (options_.notificationCenter && !options_.authStatusNotification.empty()) {
        try {
            authObserver_ = options_.notificationCenter->addObserver(
                options_.authStatusNotification,
                [relay = relay_, hasToken = options_.hasStoredToken](const std::string&) {
                    const bool stored = hasToken && hasToken();
                    relay->with([&](SyncDriver& d) { d.authStatusChanged(stored); });
                });
            observing_ = true;
        } catch (const foundation::Error& e) {
            options_.log("cannot follow sign-in notices: " + e.description());
        }
    }
    if (options_.reachability)
        options_.reachability->startListening(
            [relay = relay_](reachability::NetworkReachabilityStatus status) {
                const bool reachable =
                    status == reachability::NetworkReachabilityStatus::reachableEthernetOrWiFi ||
                    status == reachability::NetworkReachabilityStatus::reachableCellular;
                relay->with([&](SyncDriver& d) { d.reachabilityChanged(reachable); });
            });
    if (sender_) {
        try {
            sender_->start(*driver_, extension);
        } catch (const std::exception& e) {
            // Without a watcher the start-up pass and the rescans still find what changed.
            options_.log(std::string("cannot watch the folder: ") + e.what());
        }
    }
    driver_->start(std::move(extension));
}

void DomainHost::signalEnumerator(const ItemIdentifier&) {
    relay_->with([](SyncDriver& d) { d.signalChanges(); });
}

void DomainHost::signalErrorResolved(const std::string& domain, std::int64_t code) {
    relay_->with([&](SyncDriver& d) { d.errorResolved(domain, code); });
}

void DomainHost::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (observing_) options_.notificationCenter->removeObserver(authObserver_);
    if (options_.reachability) options_.reachability->stopListening();
    {
        std::lock_guard lock(relay_->mutex);
        relay_->driver = nullptr;
        relay_->sender = nullptr;
    }
    driver_->stop();
    if (sender_) sender_->stop();
}

}  // namespace platform::fileprovider
