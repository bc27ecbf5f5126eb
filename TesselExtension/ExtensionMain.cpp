// lumora-extension --domain <identifier> [--root <folder>] [--no-service] [--log <file>]
// The process of one File Provider domain: builds the sync extension for the domain, owns the bus
// name equal to the domain identifier, keeps the domain's folder and serves the manager calls and
// the extension's service until the domain is removed. With --log, every call it receives and
// every call the extension makes on its host is appended to that file, one line each.

#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "Auth/TokenManager.h"
#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Domain/Item/NotificationNames.h"
#include "Environments/AppEnvironment.h"
#include "FileProvider/DomainHostServer.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProvider/Host/HostManager.h"
#include "FileProvider/Host/HostedServiceSource.h"
#include "FileProviderExtension.h"
#include "Foundation/Error.h"
#include "Service/FileProviderServiceRemote.h"

namespace {

namespace fp = platform::fileprovider;

std::mutex mutex;
std::condition_variable quitRequested;
bool quitting = false;
std::string logPath;

void record(const std::string& line) {
    std::lock_guard lock(mutex);
    if (logPath.empty()) return;
    std::ofstream(logPath, std::ios::app) << line << std::endl;
}

void requestQuit() {
    std::lock_guard lock(mutex);
    quitting = true;
    quitRequested.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    std::string domain;
    std::filesystem::path root;
    bool offerService = true;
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
        else {
            std::cerr << "lumora-extension: unknown argument " << argument << "\n";
            return 2;
        }
    }
    if (domain.empty()) {
        std::cerr << "usage: lumora-extension --domain <identifier> [--root <folder>]\n";
        return 2;
    }
    if (!root.empty()) {
        std::error_code error;
        std::filesystem::create_directories(root, error);
        if (error) {
            std::cerr << "lumora-extension: cannot create " << root << ": " << error.message() << "\n";
            return 1;
        }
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

    // With a folder, the host keeps it in sync with the service; without one it only serves the
    // extension's calls.
    std::unique_ptr<fp::DomainHost> host;
    tessel::FileProviderExtension::Environment environment;
    environment.version = TESSEL_VERSION;
    environment.managerForDomain = [&](const fp::Domain& domain) -> std::shared_ptr<fp::FileProviderManager> {
        const auto appName = tessel::ServiceRegistry::shared().get<tessel::AppEnvironmentKey>()->appName();
        if (!root.empty()) {
            const auto state = fp::HostManager::stateFolder(appName, domain.identifier);
            fp::DomainHost::Options options;
            options.replicaRoot = root;
            options.stateFolder = state;
            options.temporaryFolder = state / "tmp";
            options.domainIdentifier = domain.identifier;
            options.itemActionsExecutable =
                std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lumora-item-actions";
            try {
                options.notificationCenter =
                    tessel::Injected<tessel::DistributedNotificationCenterKey>().get();
            } catch (const platform::foundation::Error& e) {
                std::cerr << "lumora-extension: no sign-in notices: " << e.description() << "\n";
            }
            options.authStatusNotification = tessel::notification::authStatusDidChange();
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
        return std::make_shared<fp::HostManager>(
            fp::HostManager::stateFolder(appName, domain.identifier) / "tmp", std::move(handlers));
    };
    auto extension = tessel::FileProviderExtension::make(fp::Domain{domain, ""}, std::move(environment));
    if (host) host->start(extension);

    fp::DomainHostServer::Handlers handlers;
    handlers.signalEnumerator = [&host](const std::string& container) {
        record("signalEnumerator " + container);
        if (host) host->signalEnumerator(container);
    };
    handlers.signalErrorResolved = [&host](const std::string& errorDomain, std::int64_t code) {
        record("signalErrorResolved " + errorDomain + " " + std::to_string(code));
        if (host) host->signalErrorResolved(errorDomain, code);
    };
    handlers.quit = [] {
        record("quit");
        requestQuit();
    };
    if (offerService) {
        // The service the extension offers for the working set, where the application asks for it.
        std::shared_ptr<fp::FileProviderServiceSource> source;
        extension->supportedServiceSources(fp::kWorkingSetContainerItemIdentifier,
                                           [&source](auto sources, fp::ErrorPtr) {
                                               if (!sources.empty()) source = sources.front();
                                           });
        handlers.serviceSource =
            fp::hostedServiceSource(source, tessel::FileProviderServiceRemote::kInterfaceName,
                                    tessel::FileProviderServiceRemote::kRequestSynchronization);
        handlers.serviceSource.receive = [receive = handlers.serviceSource.receive](bool full) {
            record(std::string("requestSynchronization ") + (full ? "true" : "false"));
            if (receive) receive(full);
        };
    }
    int status = 0;
    try {
        fp::DomainHostServer server(domain, std::move(handlers));
        record("ready");
        std::cout << "ready" << std::endl;
        std::unique_lock lock(mutex);
        quitRequested.wait(lock, [] { return quitting; });
    } catch (const platform::foundation::Error& e) {
        std::cerr << "lumora-extension: " << e.description() << "\n";
        status = 1;
    }
    if (host) host->stop();
    extension->invalidate();
    return status;
}
