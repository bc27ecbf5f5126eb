#pragma once
// Test fixture around the tessel-fake-service executable: starts it on a free port with a
// temporary state folder, reads its "listening" line, and talks to its admin endpoint over
// verified HTTPS. Usable from any suite (link tessel_test_support).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessel::test {

class FakeService {
public:
    static constexpr const char* kClientId = "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48";
    static constexpr const char* kClientSecret = "Tq8wLx2VbN5mKd7P";
    static constexpr const char* kEmail = "demo@lumora.test";
    static constexpr const char* kPassword = "demo";
    static constexpr const char* kRedirectUri = "lumora://oauth-callback";

    // Starts the fake at once; extraArgs are passed on its command line (e.g. {"--user", "a@b:c"}).
    explicit FakeService(std::vector<std::string> extraArgs = {});
    // Stops the fake and removes its state folder. A fake a suite keeps for the whole process
    // (made once, never destroyed) gets the same when the process exits.
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // How stop() asks the process to end: it ends on either request alone.
    enum class StopBy { inputAndSignal, signal, input };
    // Stops the process (SIGTERM and the end of its standard input, then SIGKILL after 10 s). Its
    // state folder stays until the fixture is destroyed, so start() again brings back the same
    // accounts, items and tokens.
    void stop(StopBy by = StopBy::inputAndSignal);
    // The wait status (as waitpid gives it) of the process the last stop() ended; -1 before any.
    int lastExitStatus() const { return lastExitStatus_; }
    void start();
    void restart();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    const std::string& baseUrl() const { return baseUrl_; }  // https://127.0.0.1:PORT/home/rest
    std::string origin() const;                              // https://127.0.0.1:PORT
    std::string url(const std::string& path) const { return baseUrl_ + path; }
    int port() const { return port_; }
    const std::string& host() const { return host_; }
    const std::string& caPath() const { return caPath_; }
    const std::string& stateDir() const { return stateDir_; }
    static std::string executable();

    // The admin endpoint; each call throws std::runtime_error on a transport error or a status
    // outside 2xx.
    nlohmann::json adminGet(const std::string& path);
    nlohmann::json adminPost(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
    nlohmann::json adminDelete(const std::string& path);

    // Shortcuts over the admin endpoint.
    nlohmann::json issueToken(const std::string& email = kEmail);  // the token endpoint's JSON
    std::string accessToken(const std::string& email = kEmail);
    int64_t addFault(const nlohmann::json& rule);
    void clearFaults();
    // Waits until the rule `ruleId` holds an answer it made ("holdMs"); false when none came
    // within `timeout`.
    bool holdsAnswer(int64_t ruleId, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    nlohmann::json requests(int64_t since = 0);  // [{method, path, target, headers, bodySize, status, seq}]
    void clearRequests();
    void expireTokens();
    void banDevice(const std::string& deviceId = "*");
    void unbanDevices();
    void addUser(const std::string& email, const std::string& password);
    // Adds a file to the user's root folder as another device of the user would (through the
    // service's own API, with a token of its own); the item's JSON.
    nlohmann::json uploadFile(const std::string& name, const std::string& bytes,
                              const std::string& email = kEmail);

private:
    static void stopAllAtExit();
    void stopAndRemoveState();
    nlohmann::json admin(const std::string& method, const std::string& path, const nlohmann::json& body);

    std::vector<std::string> extraArgs_;
    std::string stateDir_;
    pid_t pid_ = -1;
    int stdinPipe_ = -1;
    int lastExitStatus_ = -1;
    int port_ = 0;
    std::string host_ = "127.0.0.1";
    std::string baseUrl_;
    std::string caPath_;
};

}  // namespace tessel::test
