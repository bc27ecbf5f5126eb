#pragma once
// The fake service: one HTTPS server that answers the REST API under the base path, the OAuth
// consent page and token endpoint, the update feed and the web pages the application opens, and
// the loopback-only admin endpoint under "/__admin/".

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "FakeOptions.h"
#include "FaultInjector.h"
#include "ServiceState.h"
#include "TokenStore.h"

namespace fakeservice {

class FakeServer {
public:
    explicit FakeServer(FakeOptions options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Binds the listening socket; returns the port (the chosen one when the options said 0).
    int bind();
    // Serves until stop(); returns false when the server could not run.
    bool run();
    void stop();

    std::string baseUrl() const;
    std::string origin() const;  // https://HOST:PORT
    const std::filesystem::path& caPath() const { return caPath_; }

    // The release the update feed names as the current one: the programs built with the fake.
    static const char* releaseVersion();

private:
    using Request = httplib::Request;
    using Response = httplib::Response;
    using Reader = httplib::ContentReader;
    using Handler = std::function<void(const Request&, Response&, int64_t user)>;
    using ReaderHandler = std::function<void(const Request&, Response&, const Reader&, int64_t user)>;

    void installApiRoutes();
    void installOAuthRoutes();
    void installAdminRoutes();
    void installPageRoutes();

    std::string route(const std::string& suffix) const;
    httplib::Server::Handler api(Handler handler);
    httplib::Server::HandlerWithContentReader apiWithReader(ReaderHandler handler);
    int64_t authenticate(const Request& req);
    // Applies a scripted fault; true when it answered the request itself.
    // `held`, when given: the rule that holds the answer once it is made, if any.
    bool applyFault(const Request& req, Response& res, std::optional<FaultAction>* held = nullptr);
    // The client's "X-DeviceId" header, which fault rules may be aimed at; none without one.
    static std::optional<std::string> deviceOf(const Request& req);
    void sendJson(const Request& req, Response& res, const nlohmann::json& body, const std::string& resource,
                  int status = 200);
    static void sendError(Response& res, int status, const std::string& message, const std::string& code = {},
                          const std::string& wwwAuthenticate = {});

    void upload(const Request& req, Response& res, const Reader& reader, int64_t user);
    void download(const Request& req, Response& res, int64_t user);

    void consentPage(Response& res, const std::map<std::string, std::string>& oauth, const std::string& error,
                     int status);
    void authorizeGet(const Request& req, Response& res);
    void authorizePost(const Request& req, Response& res);
    void token(const Request& req, Response& res);

    nlohmann::json defaultPartner() const;
    // A newer release the update feed offers besides the current one; empty: none.
    std::string offeredVersion() const;
    void setOfferedVersion(std::string version);

    void loadState();
    void saveState();
    void saverLoop();

    FakeOptions options_;
    std::filesystem::path root_;  // state folder, or a temporary one removed at the end
    bool ownsRoot_ = false;
    std::filesystem::path caPath_;
    std::unique_ptr<ServiceState> state_;
    TokenStore tokens_;
    FaultInjector faults_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;

    std::mutex partnerMutex_;
    nlohmann::json partner_;  // null: defaultPartner()

    mutable std::mutex pagesMutex_;
    std::string offeredVersion_;

    std::mutex saverMutex_;
    std::condition_variable saverWake_;
    bool stopping_ = false;
    std::thread saver_;
};

}  // namespace fakeservice
