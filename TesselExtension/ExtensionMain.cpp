// lumora-extension --domain <identifier> --root <folder> [--no-service] [--log <file>]
// The host process of one File Provider domain: owns the bus name equal to the domain identifier,
// keeps the domain's folder and serves the manager calls and the extension's service until the
// domain is removed. Every call it receives is appended to the --log file, one line each.

#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "FileProvider/DomainHostServer.h"
#include "Foundation/Error.h"
#include "Service/FileProviderServiceRemote.h"

namespace {

std::mutex mutex;
std::condition_variable quitRequested;
bool quitting = false;
std::string logPath;

void record(const std::string& line) {
    std::lock_guard lock(mutex);
    if (logPath.empty()) return;
    std::ofstream(logPath, std::ios::app) << line << std::endl;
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
        std::cerr << "usage: lumora-extension --domain <identifier> --root <folder>\n";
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

    platform::fileprovider::DomainHostServer::Handlers handlers;
    handlers.signalEnumerator = [](const std::string& container) { record("signalEnumerator " + container); };
    handlers.quit = [] {
        record("quit");
        std::lock_guard lock(mutex);
        quitting = true;
        quitRequested.notify_all();
    };
    if (offerService)
        handlers.serviceSource = {
            domain, tessel::FileProviderServiceRemote::kInterfaceName,
            tessel::FileProviderServiceRemote::kRequestSynchronization,
            [](bool full) { record(std::string("requestSynchronization ") + (full ? "true" : "false")); }};
    try {
        platform::fileprovider::DomainHostServer server(domain, std::move(handlers));
        record("ready");
        std::cout << "ready" << std::endl;
        std::unique_lock lock(mutex);
        quitRequested.wait(lock, [] { return quitting; });
    } catch (const platform::foundation::Error& e) {
        std::cerr << "lumora-extension: " << e.description() << "\n";
        return 1;
    }
    return 0;
}
