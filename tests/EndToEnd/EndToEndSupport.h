#pragma once
// What the whole-session tests share: another client of the account on the fake's REST API, the
// bus calls the application makes, and waits on processes and folders that follow the kernel's
// events (pidfd, inotify), never sleeps.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeService.h"
#include "FileProvider/DomainHostProtocol.h"
#include "FileProvider/Host/FolderWatcher.h"
#include "FileProvider/ItemIdentifier.h"
#include "HostEndToEnd.h"
#include "RecordingSystemLogger.h"

namespace tessel::endtoend {

// The service's digest of a file's contents: SHA-1, in base64.
inline std::string serviceDigest(const std::string& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha1(), nullptr);
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), value, static_cast<int>(length));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// Another client of the account: the fake's REST API with a token of its own.
class ServiceClient {
public:
    // The service answered that the item asked for is not there (HTTP 404).
    struct NotFound : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    explicit ServiceClient(test::FakeService& fake)
        : host_(fake.host()),
          port_(fake.port()),
          caPath_(fake.caPath()),
          token_(fake.accessToken()),
          prefix_(fake.baseUrl().substr(fake.origin().size())) {}
    // A fake this process did not start: its base URL (https://HOST:PORT/base/path), its CA and a
    // token of the account.
    ServiceClient(const std::string& baseUrl, std::string caPath, std::string token)
        : caPath_(std::move(caPath)), token_(std::move(token)) {
        const auto hostStart = baseUrl.find("://") + 3;
        const auto pathStart = baseUrl.find('/', hostStart);
        const auto colon = baseUrl.rfind(':', pathStart);
        host_ = baseUrl.substr(hostStart, colon - hostStart);
        port_ = std::stoi(baseUrl.substr(colon + 1, pathStart - colon - 1));
        prefix_ = baseUrl.substr(pathStart);
    }

    std::int64_t rootId() { return call("GET", "/config").at("rootItemId").get<std::int64_t>(); }
    std::int64_t folder(std::int64_t parent, const std::string& name) {
        return id(call("POST", "/item/" + std::to_string(parent) + "/folder",
                       nlohmann::json{{"name", name}}.dump(), "application/json"));
    }
    // A new file, or a new version of the file of that name; `date` is the service's ISO 8601 text.
    std::int64_t upload(std::int64_t parent, const std::string& name, const std::string& bytes,
                        const std::string& date = "") {
        httplib::Headers headers{{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
        if (!date.empty()) headers.emplace("X-Modification-Date", date);
        return id(call("POST", "/item/" + std::to_string(parent) + "/file", bytes, "application/octet-stream",
                       headers));
    }
    void rename(std::int64_t item, const std::string& name) {
        call("PUT", "/item/" + std::to_string(item), nlohmann::json{{"name", name}}.dump(),
             "application/vnd.tessel.rename+json", {{"itemId", std::to_string(item)}});
    }
    void move(std::int64_t item, std::int64_t destination) {
        call("POST", "/item/move",
             nlohmann::json{{"destination", std::to_string(destination)}, {"items", {std::to_string(item)}}}
                 .dump(),
             "application/json");
    }
    void remove(std::int64_t item) {
        call("POST", "/item/delete", nlohmann::json::array({std::to_string(item)}).dump(),
             "application/json");
    }
    // Every item below `folder`, page by page, as the service lists them.
    std::vector<nlohmann::json> children(std::int64_t folder) {
        constexpr int kPage = 5000;
        std::vector<nlohmann::json> items;
        for (int page = 0;; ++page) {
            auto listed =
                call("GET", "/item/" + std::to_string(folder) + "/children?page=" + std::to_string(page) +
                                "&size=" + std::to_string(kPage));
            for (auto& item : listed) items.push_back(std::move(item));
            if (listed.size() < static_cast<std::size_t>(kPage)) return items;
        }
    }
    // Every item of the account with its relative path, as listed (a name listed twice in a folder
    // comes twice).
    std::vector<std::pair<std::string, nlohmann::json>> items() {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        std::vector<std::pair<std::int64_t, std::string>> folders{{rootId(), ""}};
        while (!folders.empty()) {
            auto [folder, prefix] = folders.back();
            folders.pop_back();
            for (auto& item : children(folder)) {
                auto path = prefix + item.at("name").get<std::string>();
                if (item.value("isDir", false))
                    folders.push_back({item.at("id").get<std::int64_t>(), path + "/"});
                out.emplace_back(std::move(path), std::move(item));
            }
        }
        return out;
    }
    // Relative path -> the service's SHA-1 (base64) of everything in the account, "/" for a
    // folder; a path listed twice (two items of one name in a folder) maps to "twice".
    std::map<std::string, std::string> tree() {
        std::map<std::string, std::string> out;
        for (const auto& [path, item] : items()) {
            const bool isFolder = item.value("isDir", false);
            if (!out.emplace(path, isFolder ? "/" : item.value("sha1", "?")).second) out[path] = "twice";
        }
        return out;
    }
    // As tree(), while another client may be at work on the account: a folder listed in its
    // parent may be gone by the time its own listing is asked, and such a walk shows no state the
    // account was ever in. It is walked again once `changed` tells that the account changed since
    // (false: nothing changed, and the walk's NotFound is thrown).
    std::map<std::string, std::string> tree(const std::function<bool()>& changed) {
        for (;;) {
            try {
                return tree();
            } catch (const NotFound&) {
                if (!changed()) throw;
            }
        }
    }

private:
    static std::int64_t id(const nlohmann::json& item) { return item.at("id").get<std::int64_t>(); }

    nlohmann::json call(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& contentType = "", httplib::Headers headers = {}) {
        httplib::SSLClient client(host_, port_);
        client.set_ca_cert_path(caPath_.c_str());
        client.enable_server_certificate_verification(true);
        // Generous: the 20 MiB upload runs beside sanitizer builds of every program on a busy machine.
        client.set_connection_timeout(30);
        client.set_write_timeout(120);
        client.set_read_timeout(120);
        headers.emplace("Authorization", "Bearer " + token_);
        const auto target = prefix_ + path;
        auto send = [&] {
            return method == "GET"   ? client.Get(target, headers)
                   : method == "PUT" ? client.Put(target, headers, body, contentType)
                                     : client.Post(target, headers, body, contentType);
        };
        // An upload whose connection the fake drops while the body streams in (its own read timeout
        // on a busy machine) is sent again, as any client would: a second upload of the same name
        // is only a new version of the same file.
        const bool upload = contentType == "application/octet-stream";
        httplib::Result result = send();
        for (int attempt = 1; upload && !result && result.error() == httplib::Error::Write && attempt < 3;
             ++attempt)
            result = send();
        if (!result)
            throw std::runtime_error(method + " " + path + ": " + httplib::to_string(result.error()));
        if (result->status < 200 || result->status > 299) {
            const auto what =
                method + " " + path + ": HTTP " + std::to_string(result->status) + " " + result->body;
            if (result->status == 404) throw NotFound(what);
            throw std::runtime_error(what);
        }
        return result->body.empty() ? nlohmann::json() : nlohmann::json::parse(result->body);
    }

    std::string host_;
    int port_ = 0;
    std::string caPath_;
    std::string token_;
    std::string prefix_;
};

// What the application does when the user asks for a refresh: a signal to the domain's host on
// the bus (which D-Bus activation answers by starting the host when none runs).
inline void signalWorkingSet(const testing::HostEndToEnd& session, const std::string& domain) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(session.busAddress());
    auto proxy =
        sdbus::createProxy(*connection, domain, platform::fileprovider::hostprotocol::kManagerObjectPath);
    proxy->callMethod(platform::fileprovider::hostprotocol::kSignalEnumerator)
        .onInterface(platform::fileprovider::hostprotocol::kManagerInterface)
        .withTimeout(std::chrono::seconds(120))
        .withArguments(std::string(platform::fileprovider::kWorkingSetContainerItemIdentifier));
}

// A folder's tree in ServiceClient::tree()'s terms: relative path -> the service's digest of a
// file, "/" for a folder, "not a file" for anything else.
inline std::map<std::string, std::string> localTree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::end(it); it.increment(error)) {
        // Lexical: an entry the client removes meanwhile must not throw out of a wait.
        const auto relative = it->path().lexically_relative(folder).string();
        if (it->is_symlink()) {
            tree[relative] = "not a file";
        } else if (it->is_directory()) {
            tree[relative] = "/";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            tree[relative] = serviceDigest({std::istreambuf_iterator<char>(in), {}});
        }
    }
    return tree;
}

// Waits until `holds`, checking at once and again after every change the kernel reports in
// `folder` or below it; false at the deadline.
inline bool waitForChangesBelow(const std::filesystem::path& folder, const std::function<bool()>& holds,
                                std::chrono::milliseconds timeout) {
    std::mutex mutex;
    std::condition_variable changed;
    bool pending = true;  // the first check runs at once
    testing::RecordingSystemLogger logger{"EndToEnd"};
    platform::fileprovider::FolderWatcher watcher(
        folder,
        [&](std::vector<platform::fileprovider::WatchEvent>) {
            std::lock_guard lock(mutex);
            pending = true;
            changed.notify_all();
        },
        logger);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_until(lock, deadline, [&] { return pending; })) break;
            pending = false;
        }
        if (holds()) return true;
    }
    return holds();
}

// Waits for a process that is not our child to end, on its descriptor.
inline bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) return true;  // gone already
    pollfd ended{descriptor, POLLIN, 0};
    const bool done = ::poll(&ended, 1, static_cast<int>(timeout.count())) > 0;
    ::close(descriptor);
    return done;
}

// Signs in with the development sign-in and waits for the host the domain layer starts.
inline testing::HostEndToEnd::SignIn signInAndWaitForTheHost(testing::HostEndToEnd& session) {
    auto result = session.signIn();
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_TRUE(session.waitForBusName(result.domain)) << result.errors << session.busErrors();
    return result;
}

// Changes in a few folders (not their subfolders) as inotify reports them. wait() checks its
// condition at once and again after every batch of events, so a condition about what another
// process does in those folders is waited for without polling.
class FolderChanges {
public:
    // Files moved in only (one event per file the fake service committed to its blob folder), or
    // any change (a database written in place).
    static constexpr std::uint32_t kMovedIn = IN_MOVED_TO;
    static constexpr std::uint32_t kAnyChange =
        IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;

    explicit FolderChanges(const std::vector<std::pair<std::filesystem::path, std::uint32_t>>& folders)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
        for (const auto& [folder, mask] : folders) {
            const int watch = ::inotify_add_watch(fd_, folder.c_str(), mask);
            if (watch < 0) throw std::runtime_error("cannot watch " + folder.string());
            watches_[watch] = folder;
        }
    }
    ~FolderChanges() { ::close(fd_); }
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // Files moved into `folder` so far (events read by wait() calls). Once the kernel dropped
    // events (its queue overflowed), the files now in the folder, but for those whose name ends
    // with `partialSuffix` (still being written).
    std::size_t movedInto(const std::filesystem::path& folder,
                          const std::string& partialSuffix = ".part") const {
        if (overflowed_) {
            std::size_t files = 0;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error))
                files += !entry.path().filename().string().ends_with(partialSuffix);
            return files;
        }
        auto found = movedIn_.find(folder);
        return found == movedIn_.end() ? 0 : found->second;
    }

    // Events read so far (by wait() calls), of every kind in every watched folder.
    std::size_t events() const { return events_; }
    // Waits for the next event after those read so far; false at the timeout.
    bool waitForEvent(std::chrono::milliseconds timeout) {
        const auto before = events_;
        return wait([&] { return events_ > before; }, timeout);
    }

    bool wait(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        drain();
        for (;;) {
            if (holds()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return holds();
            drain();
        }
    }

private:
    void drain() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) return;
            for (std::size_t offset = 0; offset < static_cast<std::size_t>(length);) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += sizeof(inotify_event) + event->len;
                ++events_;
                if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
                if (event->mask & IN_MOVED_TO)
                    if (auto folder = watches_.find(event->wd); folder != watches_.end())
                        ++movedIn_[folder->second];
            }
        }
    }

    int fd_;
    std::map<int, std::filesystem::path> watches_;
    std::map<std::filesystem::path, std::size_t> movedIn_;
    bool overflowed_ = false;
    std::size_t events_ = 0;
};

}  // namespace tessel::endtoend
