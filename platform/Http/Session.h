#pragma once
// A session: a pool of keep-alive connections (libcurl multi handles, each driven by a thread of
// its own), the interceptor that adapts and retries its requests, and its event monitors.
// Every response is validated: status 200 to 299, and a non-empty body must match the request's
// "Accept" types. TLS is always verified; redirects are never followed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Http/EventMonitor.h"
#include "Http/Request.h"
#include "Http/RequestInterceptor.h"

namespace platform::http {

class Session : public std::enable_shared_from_this<Session> {
public:
    struct Configuration {
        std::string label;
        // Seconds a transfer may go without moving a byte, for requests that set none.
        double timeoutInterval = 60;
        std::shared_ptr<RequestInterceptor> interceptor;
        std::vector<std::shared_ptr<EventMonitor>> eventMonitors;
        // A CA file trusted beside the system's (development and tests only).
        std::optional<std::filesystem::path> extraCAFile;
        long maxConnectionsPerHost = 6;
        // How long a retrier's delay is really waited; tests shorten it.
        std::function<std::chrono::milliseconds(double seconds)> retryDelay;
    };

    struct TaskListing {
        std::vector<std::shared_ptr<Request>> dataTasks;
        std::vector<std::shared_ptr<Request>> uploadTasks;
        std::vector<std::shared_ptr<Request>> downloadTasks;
    };

    static std::shared_ptr<Session> make(Configuration configuration);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Configuration& configuration() const { return configuration_; }

    // Each starts the request at once; the completion runs exactly once, on a session thread.
    std::shared_ptr<Request> request(URLRequest request, Request::Completion completion);
    // The body is read from `file` while it is sent.
    std::shared_ptr<Request> upload(URLRequest request, std::filesystem::path file,
                                    Request::Completion completion);
    // The body goes to a temporary file beside `destination`, renamed over it only on success.
    std::shared_ptr<Request> download(URLRequest request, std::filesystem::path destination,
                                      Request::Completion completion);

    // The requests that have not finished yet.
    TaskListing tasks() const;
    // Cancels every unfinished request as its transport would: each fails with the URL error
    // "cancelled" wrapped in the session-task error.
    void cancelAllTasks();

    struct Impl;

private:
    explicit Session(Configuration configuration);
    std::shared_ptr<Request> start(Request::Kind kind, URLRequest request, std::filesystem::path file,
                                   Request::Completion completion);

    friend class Request;
    friend struct Impl;
    friend struct SessionLane;
    void send(const std::shared_ptr<Request>& request);
    void failed(const std::shared_ptr<Request>& request, std::shared_ptr<const foundation::Error> error);
    void finish(const std::shared_ptr<Request>& request, std::shared_ptr<const foundation::Error> error);
    void cancel(const std::shared_ptr<Request>& request, std::shared_ptr<const foundation::Error> error);
    void setPaused(const std::shared_ptr<Request>& request, bool paused);

    Configuration configuration_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
