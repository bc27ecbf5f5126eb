/*
 * Runs the fake service as a child process with its own temporary state folder and drives it over
 * HTTPS. The child announces its address and CA file in one line on its standard output, and
 * start() parses that line into the fields which the request methods then use. Fixtures stay
 * registered in a process-wide map until they are torn down, so those still registered at exit can
 * be stopped by an exit handler. The shortcuts go through admin(), which turns transport errors
 * and statuses outside 2xx into exceptions, while uploadFile() uses the service's own API with a
 * bearer token.
 */
#include "FakeService.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tessel::test {

using nlohmann::json;

namespace {

// The fakes not yet destroyed, each with the process that made it: a child forked by a test
// inherits its parent's fakes but must not stop them when it exits.
struct LiveFakes {
    std::mutex mutex;
    // Guarded by mutex; the value is the pid of the process that constructed the fake.
    std::map<FakeService*, pid_t> fakes;
};

LiveFakes& liveFakes() {
    // Never destroyed: the exit handler may run after the process's other statics are gone.
    static auto* live = new LiveFakes;
    return *live;
}

}  // namespace

FakeService::FakeService(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
    // mkdtemp replaces the six X characters in place, so it needs this writable string, which
    // afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel-fake-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create the fake's state folder");
    stateDir_ = pattern;
    static std::once_flag atExit;
    // One registration covers the whole process, since the handler walks the map and not a single
    // fake.
    std::call_once(atExit, [] { std::atexit(stopAllAtExit); });
    {
        auto& live = liveFakes();
        std::lock_guard lock(live.mutex);
        live.fakes.emplace(this, getpid());
    }
    // A constructor that throws gets no destructor call, so a failed start has to unregister the
    // fake and remove its folder here.
    try {
        start();
    } catch (...) {
        stopAndRemoveState();
        throw;
    }
}

FakeService::~FakeService() {
    stopAndRemoveState();
}

void FakeService::stopAndRemoveState() {
    {
        auto& live = liveFakes();
        std::lock_guard lock(live.mutex);
        live.fakes.erase(this);
    }
    // The process has to end before its folder goes, or it could still be writing there during the
    // removal.
    stop();
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters because the
    // destructor and the exit handler both come through here.
    std::filesystem::remove_all(stateDir_, ignored);
}

void FakeService::stopAllAtExit() {
    auto& live = liveFakes();
    // The pointers are copied out first because stopAndRemoveState() locks the same non-recursive
    // mutex and erases from the map being walked.
    std::vector<FakeService*> fakes;
    {
        std::lock_guard lock(live.mutex);
        for (const auto& [fake, maker] : live.fakes)
            if (maker == getpid()) fakes.push_back(fake);
    }
    for (auto* fake : fakes) fake->stopAndRemoveState();
}

std::string FakeService::executable() {
    return TESSEL_FAKE_SERVICE_PATH;
}

std::string FakeService::origin() const {
    return "https://" + host_ + ":" + std::to_string(port_);
}

void FakeService::start() {
    // A running fake is left alone, so pid_ must be reset by stop() before a new process can be
    // started.
    if (pid_ > 0) return;
    // A client that writes to a connection the fake has dropped (the cut-off faults) must get
    // an error, not a SIGPIPE that kills the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Port 0 lets the system choose a free port; the real one is read back from the child's first
    // line, so it may differ after every start.
    std::vector<std::string> args = {executable(), "--host",  host_,     "--port",
                                     "0",          "--state", stateDir_, "--exit-with-stdin"};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    // These pointers refer to the strings inside args, which must stay unchanged until the spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    int in[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies on its
    // standard descriptors survive. Without it the child would hold the write end of its own input
    // and could not see that input end.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The fake stops when this pipe closes, which the kernel does when this process ends.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, read() below returns 0 if the child dies
    // early, and the loop need not wait for the deadline.
    close(out[1]);
    close(in[0]);
    stdinPipe_ = in[1];
    if (error != 0) {
        close(out[0]);
        close(stdinPipe_);
        stdinPipe_ = -1;
        pid_ = -1;
        throw std::runtime_error("cannot start " + executable());
    }

    // The first line says where it listens: "listening https://HOST:PORT/BASE ca=PATH".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The line may arrive in pieces, so they are gathered until a newline. Timeout, end of output
    // or an error leaves the line incomplete, and the check below turns that into an exception.
    while (line.find('\n') == std::string::npos) {
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        pollfd fd{out[0], POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, left) <= 0) break;
        char buffer[512];
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, size_t(got));
    }
    close(out[0]);
    const std::string prefix = "listening ";
    auto ca = line.find(" ca=");
    auto end = line.find('\n');
    if (line.rfind(prefix, 0) != 0 || ca == std::string::npos || end == std::string::npos) {
        stop();
        throw std::runtime_error("the fake service did not start: " + line);
    }
    baseUrl_ = line.substr(prefix.size(), ca - prefix.size());
    caPath_ = line.substr(ca + 4, end - ca - 4);
    auto portStart = baseUrl_.find(':', 8) + 1;
    port_ = std::stoi(baseUrl_.substr(portStart, baseUrl_.find('/', portStart) - portStart));
}

void FakeService::stop(StopBy by) {
    auto closeInput = [&] {
        if (stdinPipe_ >= 0) {
            close(stdinPipe_);
            stdinPipe_ = -1;
        }
    };
    // With StopBy::signal the input stays open until the process has ended, so the signal alone is
    // what ends it. Without a process, a leftover descriptor is closed whatever the mode.
    if (by != StopBy::signal || pid_ <= 0) closeInput();
    if (pid_ <= 0) return;
    if (by != StopBy::input) kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs; once it has ended, the same call
    // reaps it and fills status.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            // This wait may block, as SIGKILL cannot be ignored; the status recorded then shows
            // the kill.
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    closeInput();
    lastExitStatus_ = status;
    pid_ = -1;
}

void FakeService::restart() {
    stop();
    start();
}

json FakeService::admin(const std::string& method, const std::string& path, const json& body) {
    // A client made for each call picks up the port and CA path of the latest start, so requests
    // keep working after restart().
    httplib::SSLClient client(host_, port_);
    client.set_ca_cert_path(caPath_.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    // A method other than GET or DELETE is sent as POST, and only POST carries the body.
    httplib::Result result = method == "GET" ? client.Get(path.c_str())
                             : method == "DELETE"
                                 ? client.Delete(path.c_str())
                                 : client.Post(path.c_str(), body.dump(), "application/json");
    if (!result) throw std::runtime_error("admin " + path + ": " + httplib::to_string(result.error()));
    if (result->status < 200 || result->status > 299) {
        throw std::runtime_error("admin " + path + ": HTTP " + std::to_string(result->status) + " " +
                                 result->body);
    }
    // An empty reply becomes a null JSON value, because json::parse would throw on empty text.
    return result->body.empty() ? json() : json::parse(result->body);
}

json FakeService::adminGet(const std::string& path) {
    return admin("GET", path, {});
}
json FakeService::adminPost(const std::string& path, const json& body) {
    return admin("POST", path, body);
}
json FakeService::adminDelete(const std::string& path) {
    return admin("DELETE", path, {});
}

json FakeService::issueToken(const std::string& email) {
    return adminPost("/__admin/tokens", {{"email", email}});
}

std::string FakeService::accessToken(const std::string& email) {
    return issueToken(email)["access_token"].get<std::string>();
}

int64_t FakeService::addFault(const json& rule) {
    // Only the first id of the reply is returned, so pass one rule per call when the id is needed
    // later.
    return adminPost("/__admin/faults", rule)["ids"][0].get<int64_t>();
}

void FakeService::clearFaults() {
    adminDelete("/__admin/faults");
}

bool FakeService::holdsAnswer(int64_t ruleId, std::chrono::milliseconds timeout) {
    // A rule id that is not in the list counts as not holding.
    const auto holds = [&] {
        for (const auto& rule : adminGet("/__admin/faults"))
            if (rule["id"] == ruleId) return rule["held"].get<int64_t>() > 0;
        return false;
    };
    // The admin endpoint is the only way to the other process's rules: each look is a request.
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline;)
        if (holds()) return true;
    // One last look after the deadline, so even a zero timeout checks once.
    return holds();
}

json FakeService::requests(int64_t since) {
    return adminGet("/__admin/requests?since=" + std::to_string(since));
}

void FakeService::clearRequests() {
    adminDelete("/__admin/requests");
}

void FakeService::expireTokens() {
    adminPost("/__admin/tokens/expire");
}

void FakeService::banDevice(const std::string& deviceId) {
    adminPost("/__admin/devices/ban", {{"deviceId", deviceId}});
}

void FakeService::unbanDevices() {
    adminDelete("/__admin/devices/ban");
}

json FakeService::uploadFile(const std::string& name, const std::string& bytes, const std::string& email) {
    httplib::SSLClient client(host_, port_);
    client.set_ca_cert_path(caPath_.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    const std::string restPath = baseUrl_.substr(origin().size());
    const httplib::Headers headers{{"Authorization", "Bearer " + accessToken(email)}};
    auto config = client.Get((restPath + "/config").c_str(), headers);
    if (!config || config->status != 200) throw std::runtime_error("upload " + name + ": no configuration");
    // The upload address needs the id of the user's root folder, which the configuration supplies;
    // at() throws if the field is absent.
    const auto root = json::parse(config->body).at("rootItemId").get<int64_t>();
    auto uploadHeaders = headers;
    uploadHeaders.emplace("Content-Disposition", "attachment; filename=\"" + name + "\"");
    auto result = client.Post((restPath + "/item/" + std::to_string(root) + "/file").c_str(), uploadHeaders,
                              bytes, "application/octet-stream");
    if (!result) throw std::runtime_error("upload " + name + ": " + httplib::to_string(result.error()));
    if (result->status < 200 || result->status > 299)
        throw std::runtime_error("upload " + name + ": HTTP " + std::to_string(result->status) + " " +
                                 result->body);
    return result->body.empty() ? json() : json::parse(result->body);
}

void FakeService::addUser(const std::string& email, const std::string& password) {
    // The reply is dropped, but a refused request still throws from admin().
    adminPost("/__admin/users", {{"email", email}, {"password", password}});
}

}  // namespace tessel::test
