#pragma once
// The host of one domain as the process builds it: the state database in the domain's state
// folder, the replica folder, the sync driver, the sign-in program started on the
// not-authenticated error, and the manager handed to the extension. The process builds it before
// the extension (whose start-up asks for the manager), starts it with the extension, routes the
// bus calls to it and stops it before invalidating the extension.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FileProvider/FileProviderManager.h"
#include "FileProvider/Host/DiskScanner.h"
#include "FileProvider/Host/HostManager.h"
#include "FileProvider/Host/HostStateDatabase.h"
#include "FileProvider/Host/ItemActionsLauncher.h"
#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/OpenedFolderEnumerator.h"
#include "FileProvider/Host/ReplicaFolder.h"
#include "FileProvider/Host/SyncDriver.h"
#include "FileProvider/ReplicatedExtension.h"
#include "Ipc/NotificationCenter.h"
#include "Reachability/NetworkReachabilityManager.h"

namespace platform::fileprovider {

class DomainHost {
public:
    struct Options {
        std::filesystem::path replicaRoot;
        // Holds the state database.
        std::filesystem::path stateFolder;
        // On the replica's file system, outside the replica.
        std::filesystem::path temporaryFolder;
        std::string domainIdentifier;
        // The sign-in program, started as "<program> --domain <identifier>".
        std::filesystem::path itemActionsExecutable;
        // The notice a sign-in or sign-out posts, and whether a token is stored now; with no
        // center the host resumes only on the sign-in program's success or a "resolved" signal.
        std::shared_ptr<ipc::NotificationCenter> notificationCenter;
        std::string authStatusNotification;
        std::function<bool()> hasStoredToken;
        // Network reports; none: the backoff alone ends a pause of "server unreachable".
        std::shared_ptr<reachability::NetworkReachabilityManager> reachability;
        std::size_t maximumOutstandingFetches = 32;
        std::chrono::milliseconds backoffBase{2'000};
        std::chrono::milliseconds backoffCap{300'000};
        std::function<void(const std::string&)> log;
        // Told when listings or change runs keep failing (the latest failure), and when one
        // completes again (none): see SyncDriver::Options::runsFailing.
        std::function<void(const ErrorPtr& failure)> runsFailing;
        // Faults worth an administrator's look (a damaged state moved aside); `log` when none.
        std::function<void(const std::string&)> logError;
        // The disk-to-service side: off, the host only brings the service's changes down.
        bool sendLocalChanges = true;
        // How long a path in the folder is left alone before it is sent.
        std::chrono::milliseconds quietInterval{1'000};
        // Passed to the folder watcher (0: the system's limit).
        std::size_t watchLimit = 0;
        // How often the folders past the watch limit are compared with the state.
        std::chrono::milliseconds rescanInterval{30'000};
        // A folder the user opens is enumerated by the extension at most this often (with local
        // changes sent only: the folder watcher sees the openings), measured on `clock`.
        std::chrono::milliseconds openedFolderInterval{30'000};
        // A change run when none has completed for this long, measured on `clock`: the
        // application's background sync asks that often, and without the application (past the
        // extension's short polling) the host stands in for it. Zero: signals only.
        std::chrono::milliseconds pollInterval{600'000};
        std::function<std::chrono::steady_clock::time_point()> clock{};
        // Lists the folder when the start checks the state against it (DiskScanner's walk when
        // none); tests stand in one that fails.
        std::function<DiskScan(const std::filesystem::path& root)> scanFolder{};
    };

    // Opens the state and the folder (creating them). A state file that is damaged or not ours is
    // moved aside, and a state built against another folder than the replica (see
    // ReplicaIdentity), or none of whose items the folder holds (emptied or replaced while the
    // host was down), is removed: the host then starts as on its first start, which adopts what
    // the disk and the service agree on and deletes nothing on either side. Throws an Error when
    // the state or the folder cannot be used, and when the folder cannot be read to tell whether
    // it holds the state's items (the state is then kept as it is, for the next start).
    explicit DomainHost(Options options);
    ~DomainHost();
    DomainHost(const DomainHost&) = delete;
    DomainHost& operator=(const DomainHost&) = delete;

    // What the extension calls its host through.
    std::shared_ptr<FileProviderManager> manager() const { return manager_; }
    void start(std::shared_ptr<ReplicatedExtension> extension);
    // A signal from the bus (the application, the sign-in sheet) or the extension.
    void signalEnumerator(const ItemIdentifier& container);
    void signalErrorResolved(const std::string& domain, std::int64_t code);
    // Copies the folder `source` into the replica and sends its items as an import (see
    // LocalChangeSender::importItems); returns once the copy has started. Throws an Error when the
    // folder cannot be imported (not a folder, a link, inside the replica or holding it), when
    // the host does not run or sends no local changes, or while another import runs.
    void importFolder(const std::filesystem::path& source);
    void stop();
    // Waits until the host has nothing left to do of its own accord: no step runs, is asked for or
    // waits for a retry, no path of the folder waits to be sent, no opened folder's request is
    // under way (or the host is stopping); false at the timeout.
    bool waitUntilSettled(std::chrono::milliseconds timeout);

    SyncDriver& driver() { return *driver_; }
    // None when local changes are not sent.
    LocalChangeSender* sender() { return sender_.get(); }
    OpenedFolderEnumerator* openedFolders() { return opened_.get(); }
    HostStateDatabase& state() { return *state_; }
    const std::filesystem::path& replicaRoot() const { return options_.replicaRoot; }

    // The state database's file name inside the state folder.
    static constexpr const char* kStateFileName = "state.sqlite";

private:
    std::shared_ptr<HostStateDatabase> openState();

    // The way in for calls that may come after the host is gone (the extension's manager calls,
    // the sign-in program's exit): they reach the driver only while it runs.
    struct Relay {
        std::mutex mutex;
        SyncDriver* driver = nullptr;
        LocalChangeSender* sender = nullptr;
        void with(const std::function<void(SyncDriver&)>& call) {
            std::lock_guard lock(mutex);
            if (driver) call(*driver);
        }
    };

    Options options_;
    std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
    std::shared_ptr<HostStateDatabase> state_;
    std::shared_ptr<ReplicaFolder> replica_;
    std::shared_ptr<ItemActionsLauncher> launcher_;
    std::unique_ptr<LocalChangeSender> sender_;
    std::unique_ptr<SyncDriver> driver_;
    std::unique_ptr<OpenedFolderEnumerator> opened_;
    std::shared_ptr<HostManager> manager_;
    std::mutex importMutex_;
    std::jthread import_;
    bool importDone_ = false;
    bool running_ = false;
    ipc::NotificationCenter::ObserverId authObserver_ = 0;
    bool observing_ = false;
    bool stopped_ = false;
};

}  // namespace platform::fileprovider
