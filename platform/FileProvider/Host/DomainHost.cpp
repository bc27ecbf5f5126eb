#include "FileProvider/Host/DomainHost.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <set>
#include <system_error>
#include <unordered_map>

#include "FileProvider/Host/DiskScanner.h"
#include "FileProvider/Host/FolderImport.h"
#include "FileProvider/Host/ReplicaIdentity.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

DomainHost::DomainHost(Options options) : options_(std::move(options)) {
    if (!options_.log)
        options_.log = [](const std::string& line) {
            std::cerr << "lumora-extension: " << line << std::endl;
        };
    if (!options_.logError) options_.logError = options_.log;
    std::error_code error;
    std::filesystem::create_directories(options_.stateFolder, error);
    std::filesystem::create_directories(options_.temporaryFolder, error);
    replica_ = std::make_shared<ReplicaFolder>(options_.replicaRoot);
    state_ = openState();
    for (const auto& problem : state_->checkInvariants()) options_.log("state: " + problem);
    launcher_ =
        std::make_shared<ItemActionsLauncher>(options_.itemActionsExecutable, options_.domainIdentifier);

    SyncDriver::Options driverOptions;
    driverOptions.temporaryFolder = options_.temporaryFolder;
    driverOptions.maximumOutstandingFetches = options_.maximumOutstandingFetches;
    driverOptions.backoffBase = options_.backoffBase;
    driverOptions.backoffCap = options_.backoffCap;
    driverOptions.log = options_.log;
    driverOptions.runsFailing = options_.runsFailing;
    driverOptions.pollInterval = options_.pollInterval;
    if (options_.clock) driverOptions.now = options_.clock;
    if (options_.sendLocalChanges) {
        LocalChangeSender::Options senderOptions;
        senderOptions.temporaryFolder = options_.temporaryFolder;
        senderOptions.quietInterval = options_.quietInterval;
        senderOptions.backoffBase = options_.backoffBase;
        senderOptions.backoffCap = options_.backoffCap;
        senderOptions.watchLimit = options_.watchLimit;
        senderOptions.rescanInterval = options_.rescanInterval;
        senderOptions.log = options_.log;
        OpenedFolderEnumerator::Options openedOptions;
        openedOptions.interval = options_.openedFolderInterval;
        if (options_.clock) openedOptions.now = options_.clock;
        openedOptions.log = options_.log;
        opened_ = std::make_unique<OpenedFolderEnumerator>(state_, replica_, std::move(openedOptions));
        senderOptions.folderOpened = [opened = opened_.get()](const std::string& folder) {
            opened->folderOpened(folder);
        };
        sender_ = std::make_unique<LocalChangeSender>(state_, replica_, std::move(senderOptions));
        driverOptions.localPass = [sender = sender_.get()] { return sender->pass(); };
        driverOptions.expectWrite = [sender = sender_.get()](const std::string& path) {
            return sender->expectWrite(path);
        };
        driverOptions.compareAgain = [sender = sender_.get()](const std::string& path) {
            sender->compareAgain(path);
        };
        driverOptions.pendingItemsApplied = [sender = sender_.get()] { sender->pendingItemsApplied(); };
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
    handlers.fileOnDisk = [replica = replica_](const std::string& path) -> std::optional<FileIdentity> {
        try {
            auto status = replica->status(path);
            if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
            return FileIdentity::of(*status);
        } catch (const foundation::Error&) {
            return std::nullopt;  // unreadable now: the state's record of it stands in
        }
    };
    handlers.otherThanItsKindOnDisk = [replica = replica_](const std::string& path, bool folder) {
        try {
            auto status = replica->status(path);
            return status && !(folder ? S_ISDIR(status->st_mode) : S_ISREG(status->st_mode));
        } catch (const foundation::Error&) {
            return false;  // unreadable now: nothing is known to stand there
        }
    };
    manager_ = std::make_shared<HostManager>(options_.temporaryFolder, std::move(handlers), state_);
}

namespace {

// Whether the folder holds an item the state records on disk, the very one: the same inode (and
// birth time, where both are known), or a folder where the state knows no inode of it. Looked for
// at its place first (one look, as a rule), then anywhere in the folder (moved while the host was
// down). None when the state records nothing on disk. Throws an Error when the folder cannot be
// listed: what it holds is unknown then, and a state dropped for it is lost for good (a deletion
// made here while the host was down would come back, an edit would be kept as a conflicted copy).
std::optional<bool> holdsItemsOf(const HostStateDatabase& state, const ReplicaFolder& replica,
                                 const std::filesystem::path& root,
                                 const std::function<DiskScan(const std::filesystem::path&)>& scanFolder) {
    const auto records = state.materializedItems();
    if (records.empty()) return std::nullopt;
    for (const auto& record : records) {
        if (!record.path) continue;
        try {
            if (record.identity) {
                if (auto found = replica.identity(*record.path); found && found->sameInode(*record.identity))
                    return true;
            } else if (record.isFolder) {
                if (auto status = replica.status(*record.path); status && S_ISDIR(status->st_mode))
                    return true;
            }
        } catch (const foundation::Error&) {
            // Unreadable: not found there.
        }
    }
    auto unreadable = [&](int code, const std::string& why) {
        return foundation::Error(foundation::kPosixErrorDomain, code,
                                 "Cannot list the folder " + root.string() + " (" + why +
                                     "); the host's state is kept for the next start");
    };
    DiskScan scan;
    try {
        scan = scanFolder ? scanFolder(root) : DiskScanner(root).scan();
    } catch (const std::system_error& e) {
        throw unreadable(e.code().value(), e.what());
    } catch (const std::exception& e) {
        throw unreadable(EIO, e.what());
    }
    if (std::find(scan.unreadableFolders.begin(), scan.unreadableFolders.end(), std::string()) !=
        scan.unreadableFolders.end())
        throw unreadable(EIO, "its names cannot be read");
    std::unordered_multimap<std::uint64_t, FileIdentity> onDisk;
    for (const auto& entry : scan.entries) onDisk.emplace(entry.identity.inode, entry.identity);
    for (const auto& record : records) {
        if (!record.identity) continue;
        const auto [from, to] = onDisk.equal_range(record.identity->inode);
        for (auto it = from; it != to; ++it)
            if (it->second.sameInode(*record.identity)) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<HostStateDatabase> DomainHost::openState() {
    const auto file = options_.stateFolder / kStateFileName;
    std::shared_ptr<HostStateDatabase> state;
    try {
        state = std::make_shared<HostStateDatabase>(file);
    } catch (const foundation::Error& e) {
        if (!HostStateDatabase::isUnusable(e)) throw;
        // It would fail the same way at every start: sync would stop for good. What it knew is
        // found again from the disk and the service.
        const auto aside = HostStateDatabase::moveAside(file);
        options_.logError(e.description() + "; moved aside to " + aside.string() + ", starting afresh");
        state = std::make_shared<HostStateDatabase>(file);
    }
    const auto current = ReplicaIdentity::of(options_.replicaRoot);
    const auto stored = state->anchor(HostStateDatabase::kReplicaRootKey);
    const auto recorded = stored ? ReplicaIdentity::decoded(*stored) : std::nullopt;
    auto startAfresh = [&] {
        state.reset();
        HostStateDatabase::remove(file);
        state = std::make_shared<HostStateDatabase>(file);
    };
    if (recorded && recorded->recognizes(current)) {
        // Whatever the identity says, a state none of whose items is here would read every one of
        // them as deleted here, and delete it on the service: the folder was emptied, or is
        // another one that the identity cannot tell apart (a folder made anew on the freed inode
        // where the file system keeps neither a marker nor a birth time).
        if (holdsItemsOf(*state, *replica_, options_.replicaRoot, options_.scanFolder).value_or(true))
            return state;
        options_.log("none of the items the state records is in " + options_.replicaRoot.string() +
                     ": starting afresh");
        startAfresh();
    } else if (!stored && !state->isEmpty() &&
               holdsItemsOf(*state, *replica_, options_.replicaRoot, options_.scanFolder).value_or(false)) {
        // Made before states named their folder, and one of its items is here: it is this
        // folder's. Started afresh instead, it would have to find every file again.
        options_.log("the state names no folder, and an item it records is here: it is this folder's");
    } else if (stored || !state->isEmpty()) {
        // Built against another folder (or made before states named theirs, and none of its
        // files is here): what it lists as on disk is not what this folder holds, and read
        // against it every file it lists would look deleted here.
        options_.log("the state was built against another folder (" +
                     (recorded ? recorded->description() : std::string("unknown")) + ") than " +
                     options_.replicaRoot.string() + " (" + current.description() + "): starting afresh");
        startAfresh();
    }
    const auto identity = ReplicaIdentity::mark(options_.replicaRoot);
    state->write([&](HostStateDatabase::Transaction& t) {
        t.setAnchor(HostStateDatabase::kReplicaRootKey, identity.encoded());
    });
    return state;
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
    // An import a stop cut short: what it copied is not on the service yet, or is there already
    // and must not go up twice, so everything not yet sent counts as imported until the copy has
    // run again (a file the user made meanwhile is only looked for on the service first).
    std::optional<std::string> unfinishedImport;
    if (sender_) {
        try {
            if (auto bytes = state_->anchor(HostStateDatabase::kImportSourceKey)) {
                unfinishedImport = std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
                sender_->beginImport();
                for (const auto& entry : DiskScanner(options_.replicaRoot).scan().entries)
                    sender_->importItem(entry.identity.inode);
            }
        } catch (const std::exception& e) {
            options_.log(std::string("cannot take up the import under way: ") + e.what());
        }
    }
    if (opened_) opened_->start(*driver_, extension);
    if (sender_) {
        try {
            sender_->start(*driver_, extension);
        } catch (const std::exception& e) {
            // Without a watcher the start-up pass and the rescans still find what changed.
            options_.log(std::string("cannot watch the folder: ") + e.what());
        }
    }
    driver_->start(std::move(extension));
    {
        std::lock_guard lock(importMutex_);
        running_ = true;
    }
    if (!unfinishedImport) return;
    // The copy runs again over what it left: equal files are found, the rest is copied.
    try {
        importFolder(*unfinishedImport);
    } catch (const std::exception& e) {
        options_.log(std::string("the import under way cannot go on: ") + e.what());
        state_->write(
            [](HostStateDatabase::Transaction& t) { t.removeAnchor(HostStateDatabase::kImportSourceKey); });
        sender_->endImport();
    }
}

void DomainHost::importFolder(const std::filesystem::path& source) {
    auto refuse = [&](const std::string& why) {
        throw foundation::Error(foundation::kCocoaErrorDomain, 4,
                                "Cannot import " + source.string() + ": " + why);
    };
    std::lock_guard lock(importMutex_);
    if (!running_) refuse("the host does not run");
    if (!sender_) refuse("this host does not send local changes");
    if (import_.joinable()) {
        if (!importDone_) refuse("another import runs");
        import_.join();  // it has left the lock already: it marked itself done under it
    }
    if (auto reason = FolderImport::refusal(source, options_.replicaRoot)) refuse(*reason);
    options_.log("importing " + source.string());
    const std::string path = source.string();
    HostStateDatabase::Bytes bytes(path.size());
    std::transform(path.begin(), path.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    state_->write(
        [&](HostStateDatabase::Transaction& t) { t.setAnchor(HostStateDatabase::kImportSourceKey, bytes); });
    importDone_ = false;
    import_ = std::jthread([this, source](std::stop_token stop) {
        sender_->beginImport();
        try {
            FolderImport copier(replica_, options_.temporaryFolder, options_.log);
            auto result = copier.copy(
                source, stop, [sender = sender_.get()](std::uint64_t inode) { sender->importItem(inode); });
            options_.log("imported " + std::to_string(result.files) + " file(s) and " +
                         std::to_string(result.folders) + " folder(s) from " + source.string() + ", " +
                         std::to_string(result.leftOut) + " left out");
        } catch (const std::exception& e) {
            options_.log("cannot import " + source.string() + ": " + e.what());
        }
        // A stop leaves the import under way: the next start takes it up again.
        if (!stop.stop_requested()) sender_->endImport();
        std::lock_guard done(importMutex_);
        importDone_ = true;
    });
}

void DomainHost::signalEnumerator(const ItemIdentifier&) {
    relay_->with([](SyncDriver& d) { d.signalChanges(); });
}

void DomainHost::signalErrorResolved(const std::string& domain, std::int64_t code) {
    relay_->with([&](SyncDriver& d) { d.errorResolved(domain, code); });
}

bool DomainHost::waitUntilSettled(std::chrono::milliseconds timeout) {
    return driver_->waitUntil(
        [this] {
            return driver_->isStopping() || (driver_->isSettled() && (!sender_ || sender_->isQuiet()) &&
                                             (!opened_ || opened_->isQuiet()));
        },
        timeout);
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
    std::jthread import;
    {
        std::lock_guard lock(importMutex_);
        running_ = false;
        import = std::move(import_);
    }
    if (import.joinable()) {
        import.request_stop();
        import.join();
    }
    if (opened_) opened_->stop();
    driver_->stop();
    if (sender_) sender_->stop();
}

}  // namespace platform::fileprovider
