// lumora-extension --domain <identifier> [--root <folder>] [--no-service] [--no-sync] [--log <file>]
// The process of one File Provider domain: builds the sync extension for the domain, owns the bus
// name equal to the domain identifier, keeps the domain's folder and serves the manager calls and
// the extension's service until the domain is removed. The folder is the one the domain registry
// records for the domain; --root names another (tests). With --log, every call it receives and
// every call the extension makes on its host is appended to that file, one line each. With
// --no-sync the process serves the extension's calls without keeping the folder (tests of the
// extension process alone).
//
// The bus name is taken before anything is built or any folder touched: D-Bus activation and the
// domain layer may both start a host, and the one that finds the name taken leaves at once
// (status 0) without touching the folder of the host that runs. When the session bus goes away
// the name is lost with it: the process stops as on SIGTERM and exits with status 1.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Auth/TokenManager.h"
#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Domain/Item/NotificationNames.h"
#include "Domain/OperationHistory/StoreFileModificationUseCase.h"
#include "Environments/AppEnvironment.h"
#include "Environments/DevelopmentSettings.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FileProvider/DBusDomainHosts.h"
#include "FileProvider/DomainHostServer.h"
#include "FileProvider/DomainRegistry.h"
#include "FileProvider/Host/DeferredHandler.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProvider/Host/HostFolders.h"
#include "FileProvider/Host/HostManager.h"
#include "FileProvider/Host/HostedServiceSource.h"
#include "FileProviderExtension.h"
#include "Foundation/Error.h"
#include "Foundation/TaskRunner.h"
#include "Foundation/UserDirectories.h"
#include "Ipc/SessionBus.h"
#include "Network/Monitor/SyncRequestEventMonitor.h"
#include "Reachability/NetworkPathMonitor.h"
#include "Service/FileProviderServiceRemote.h"
#include "SystemLog/SystemLogger.h"

namespace {

namespace fp = platform::fileprovider;

std::mutex mutex;
std::condition_variable quitRequested;
bool quitting = false;
int exitStatus = 0;
std::string logPath;

void record(const std::string& line) {
    std::lock_guard lock(mutex);
    if (logPath.empty()) return;
    std::ofstream(logPath, std::ios::app) << line << std::endl;
}

void requestQuit(int status = 0) {
    std::lock_guard lock(mutex);
    if (!quitting) exitStatus = status;
    quitting = true;
    quitRequested.notify_all();
}

// The domain's record in the registry of the App Group; none (after a line on stderr) when it is
// not registered or the registry cannot be read.
std::optional<fp::DomainRecord> registeredDomain(const std::string& identifier) {
    const auto group =
        tessel::ServiceRegistry::shared().get<tessel::AppEnvironmentKey>()->userDefaultsAppGroupIdentifier();
    const auto dataFolders = platform::foundation::applicationSupportDirectories();
    if (dataFolders.empty()) {
        std::cerr << "lumora-extension: no data folder (neither XDG_DATA_HOME nor HOME is set)\n";
        return std::nullopt;
    }
    fp::DomainRegistry registry(dataFolders.front() / group);
    try {
        auto record = registry.record(identifier);
        if (!record)
            std::cerr << "lumora-extension: the domain " << identifier << " is not registered in "
                      << registry.filePath() << "\n";
        return record;
    } catch (const platform::foundation::Error& e) {
        std::cerr << "lumora-extension: cannot read " << registry.filePath() << ": " << e.description()
                  << "\n";
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string domain;
    std::filesystem::path root;
    bool offerService = true;
    bool keepFolder = true;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--domain" && i + 1 < argc)
            domain = argv[++i];
        else if (argument == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (argument == "--log" && i + 1 < argc)
            logPath = argv[++i];
        else if (argument == "--no-service")
            offerService = false;
        else if (argument == "--no-sync")
            keepFolder = false;
        else {
            std::cerr << "lumora-extension: unknown argument " << argument << "\n";
            return 2;
        }
    }
    if (domain.empty()) {
        std::cerr << "usage: lumora-extension --domain <identifier> [--root <folder>]\n";
        return 2;
    }
    if (!fp::isValidBusName(domain)) {
        std::cerr << "lumora-extension: not a usable domain identifier: " << domain << "\n";
        return 2;
    }

    // SIGTERM and SIGINT end the process like a removal of the domain: the extension is
    // invalidated first. They are taken by a waiting thread, not a handler, so no lock is touched
    // from a signal context.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([stopSignals] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0) requestQuit();
    }).detach();

    tessel::installAppEnvironment();
    const auto appName = tessel::ServiceRegistry::shared().get<tessel::AppEnvironmentKey>()->appName();
    std::string displayName;
    if (root.empty()) {
        auto record = registeredDomain(domain);
        if (!record) return 1;
        root = record->rootFolder;
        displayName = record->domain.displayName;
    }

    // The bus name first. The service is announced now and reaches the extension once it is
    // built; a request arriving before waits for it.
    fp::DeferredHandler<bool> requestSynchronization;
    // An import asked for before the host runs waits for it: the domain layer asks right after
    // the domain was added, which is what starts this process.
    fp::DeferredHandler<std::string> importFolder;
    // The host outlives the server (declared first, destroyed last); calls that arrive before it
    // runs are dropped: its first run lists everything anyway.
    std::unique_ptr<fp::DomainHost> host;
    std::atomic<fp::DomainHost*> runningHost{nullptr};
    fp::DomainHostServer::Handlers handlers;
    handlers.signalEnumerator = [&runningHost](const std::string& container) {
        record("signalEnumerator " + container);
        if (auto* running = runningHost.load()) running->signalEnumerator(container);
    };
    handlers.signalErrorResolved = [&runningHost](const std::string& errorDomain, std::int64_t code) {
        record("signalErrorResolved " + errorDomain + " " + std::to_string(code));
        if (auto* running = runningHost.load()) running->signalErrorResolved(errorDomain, code);
    };
    handlers.importFolder = [&importFolder](const std::string& folder) {
        record("importFolder " + folder);
        importFolder(folder);
    };
    handlers.quit = [] {
        record("quit");
        requestQuit();
    };
    // Tests wait for the host to settle; an installed program offers no such call.
    if (tessel::DevelopmentSettings::honoured()) {
        handlers.waitUntilSettled = [&runningHost](std::chrono::milliseconds timeout) {
            auto* running = runningHost.load();
            return running && running->waitUntilSettled(timeout);
        };
    }
    // Without the bus the name is no longer ours: a new session may start another host for the
    // domain, and two hosts must never keep one folder. Everything done so far is recorded, so
    // the host stops as on SIGTERM and reports the failure.
    handlers.busLost = [](const std::string& reason) {
        record("busLost " + reason);
        std::cerr << "lumora-extension: the session bus is gone (" << reason << "); stopping" << std::endl;
        requestQuit(1);
    };
    if (offerService) {
        handlers.serviceSource = {
            domain, tessel::FileProviderServiceRemote::kInterfaceName,
            tessel::FileProviderServiceRemote::kRequestSynchronization, [&requestSynchronization](bool full) {
                record(std::string("requestSynchronization ") + (full ? "true" : "false"));
                requestSynchronization(full);
            }};
    }
    std::unique_ptr<fp::DomainHostServer> server;
    try {
        server = std::make_unique<fp::DomainHostServer>(domain, std::move(handlers));
    } catch (const platform::foundation::Error& e) {
        if (e.domain() == platform::ipc::kIpcErrorDomain && e.code() == fp::DomainHostServer::kNameTaken) {
            std::cerr << "lumora-extension: another process already serves the domain " << domain << "\n";
            return 0;
        }
        std::cerr << "lumora-extension: " << e.description() << "\n";
        return 1;
    }

    fp::HostFolders folders;
    try {
        folders = fp::HostFolders::prepare(root, fp::HostManager::stateFolder(appName, domain));
    } catch (const platform::foundation::Error& e) {
        std::cerr << "lumora-extension: " << e.description() << "\n";
        // A request waiting for the extension holds the bus thread the server's end waits for.
        requestSynchronization.close();
        importFolder.close();
        return 1;
    }

    tessel::FileProviderExtension::Environment environment;
    environment.version = TESSEL_VERSION;
    environment.managerForDomain = [&](const fp::Domain&) -> std::shared_ptr<fp::FileProviderManager> {
        if (keepFolder) {
            fp::DomainHost::Options options;
            options.replicaRoot = folders.root;
            options.stateFolder = folders.state;
            options.temporaryFolder = folders.temporary;
            options.domainIdentifier = domain;
            options.itemActionsExecutable =
                std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lumora-item-actions";
            try {
                options.notificationCenter =
                    tessel::Injected<tessel::DistributedNotificationCenterKey>().get();
            } catch (const platform::foundation::Error& e) {
                std::cerr << "lumora-extension: no sign-in notices: " << e.description() << "\n";
            }
            options.authStatusNotification = tessel::notification::authStatusDidChange();
            // A pause for "server unreachable" ends as soon as the network comes back, not only
            // when its backoff (up to five minutes) runs out.
            options.reachability = std::make_shared<platform::reachability::NetworkPathMonitor>();
            options.hasStoredToken = [] {
                try {
                    return tessel::Injected<tessel::TokenManagerKey>()->loadToken().has_value();
                } catch (const std::exception&) {
                    return false;  // a locked or missing keyring: not signed in as far as we know
                }
            };
            options.log = [](const std::string& line) {
                record("host: " + line);
                std::cerr << "lumora-extension: " << line << std::endl;
            };
            // The status icon follows the sessions' requests; a run that fails on an answer it
            // cannot use (its requests succeeded) must not read as synced there.
            options.runsFailing = [](const fp::ErrorPtr& failure) {
                const bool failing = failure != nullptr;
                tessel::Injected<tessel::SyncRequestEventMonitorKey>()->synchronizationFailing(failing);
            };
            options.logError =
                [logger = std::make_shared<platform::systemlog::SystemLogger>(
                     tessel::ServiceRegistry::shared().get<tessel::AppEnvironmentKey>()->appIdentifier(),
                     "DomainHost")](const std::string& line) {
                    record("host: " + line);
                    logger->log(platform::systemlog::Level::error, line);
                };
            try {
                host = std::make_unique<fp::DomainHost>(std::move(options));
            } catch (const platform::foundation::Error& e) {
                // No manager stops the process with the extension's own message.
                std::cerr << "lumora-extension: " << e.description() << "\n";
                return nullptr;
            }
            return host->manager();
        }
        fp::HostManager::Handlers handlers;
        handlers.signalEnumerator = [](const fp::ItemIdentifier& container) {
            record("host: signalEnumerator " + container);
        };
        handlers.signalErrorResolved = [](const platform::foundation::Error& error) {
            record("host: signalErrorResolved " + error.domain() + " " + std::to_string(error.code()));
        };
        handlers.requestDownload = [](const fp::ItemIdentifier& item) {
            record("host: requestDownload " + item);
        };
        return std::make_shared<fp::HostManager>(folders.temporary, std::move(handlers));
    };
    auto extension =
        tessel::FileProviderExtension::make(fp::Domain{domain, displayName}, std::move(environment));
    if (host) {
        host->start(extension);
        runningHost = host.get();
        importFolder.set([&host](const std::string& folder) { host->importFolder(folder); });
    } else {
        importFolder.set([](const std::string&) {
            throw std::runtime_error("this process keeps no folder to import into");
        });
    }

    if (offerService) {
        // The service the extension offers for the working set, where the application asks for it.
        std::shared_ptr<fp::FileProviderServiceSource> source;
        extension->supportedServiceSources(fp::kWorkingSetContainerItemIdentifier,
                                           [&source](auto sources, fp::ErrorPtr) {
                                               if (!sources.empty()) source = sources.front();
                                           });
        requestSynchronization.set(
            fp::hostedServiceSource(source, tessel::FileProviderServiceRemote::kInterfaceName,
                                    tessel::FileProviderServiceRemote::kRequestSynchronization)
                .receive);
    }
    record("ready");
    std::cout << "ready" << std::endl;
    {
        std::unique_lock lock(mutex);
        quitRequested.wait(lock, [] { return quitting; });
    }
    requestSynchronization.close();
    importFolder.close();
    if (host) host->stop();
    extension->invalidate();
    // The extension's tasks (a change run, a transfer) call into the host and into the process's
    // services: they end before either goes. One that does not end in time is reported.
    auto& runner = platform::foundation::TaskRunner::shared();
    runner.cancelAll();
    if (!runner.waitUntilIdle(std::chrono::seconds(30)))
        std::cerr << "lumora-extension: tasks still running at the end" << std::endl;
    // The transfer records of the requests that ended are written before the process goes.
    tessel::Injected<tessel::StoreFileModificationUseCaseKey>()->waitForWrites();
    server.reset();
    std::lock_guard lock(mutex);
    return exitStatus;
}
