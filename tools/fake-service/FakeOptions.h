#pragma once
// Command line of tessel-fake-service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakeservice {

struct FakeOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port, printed on the listening line
    std::string basePath = "/home/rest";
    std::optional<std::filesystem::path> stateDir;  // absent: everything in memory
    std::optional<std::filesystem::path> certFile;
    std::optional<std::filesystem::path> keyFile;
    // The production client of the main edition; overridable for other editions.
    std::string clientId = "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48";
    std::string clientSecret = "Tq8wLx2VbN5mKd7P";
    std::vector<std::pair<std::string, std::string>> users;  // e-mail, password
    // Redirect URIs the consent page may send a code to: the editions' sign-in callbacks.
    std::vector<std::string> redirectUris;
    int threads = 128;
    // Stop when standard input reaches its end: a test fixture holds the other end of a pipe,
    // so the fake never outlives a test process that died.
    bool exitWithStdin = false;
    int64_t tokenLifetime = 3600;
};

// Parses argv; throws std::invalid_argument with a message for the user on a bad command line.
FakeOptions parseOptions(int argc, char** argv);
std::string usage();

}  // namespace fakeservice
