#pragma once
// A session: a pool of keep-alive connections (libcurl multi handles, the session's lanes), the
// interceptor that adapts and retries its requests, and its event monitors. A lane is driven by a
// thread of its own while it has asynchronous work, and by the caller of a blocking request
// (perform) while it runs that caller's transfer, so a blocking call costs no thread hand-off.
// Every response is validated: status 200 to 299, and a non-empty body must match the request's
// "Accept" types. TLS is always verified; redirects are never followed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Http/BodyDigest.h"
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
        // As many as the sync host runs transfers at a time (eight downloads, eight creations): with
        // fewer, the transfers beyond them wait for a connection, and a download of many small
        // files from a service 10 ms away takes a quarter longer.
        long maxConnectionsPerHost = 8;
        // How long a retrier's delay is really waited; tests shorten it.
        std::function<std::chrono::milliseconds(double seconds)> retryDelay;
        // Starts the tasks that hash a download's body beside its transfer (see BodyDigest); the
        // process's runner when none.
        BodyDigest::StartTask startDigestTask;
        // Starts the tasks that sync a large download's file to disk beside its transfer; the
        // process's runner when none. It may throw, and a task it queued before throwing may
        // still run later.
        BodyDigest::StartTask startSyncTask;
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

    // Each starts the request at once; the completion runs exactly once, on a session thread (or
    // on the thread of a blocking call that drives a lane at that moment).
    std::shared_ptr<Request> request(URLRequest request, Request::Completion completion);
    // The body is read from `file` while it is sent.
    std::shared_ptr<Request> upload(URLRequest request, std::filesystem::path file,
                                    Request::Completion completion);
    // The body goes to a temporary file beside `destination`, renamed over it only on success.
    std::shared_ptr<Request> download(URLRequest request, std::filesystem::path destination,
                                      Request::Completion completion);

    // Sends a request of `kind` and returns once it has finished (retries included). The
    // transfer runs on the calling thread when a lane is idle, else on the lanes' threads.
    // `started` sees the request before it is sent (to follow its progress); when it throws, the
    // request ends unsent with an error and the exception goes on to the caller. Stopping `stop`
    // cancels it.
    std::shared_ptr<Request> perform(Request::Kind kind, URLRequest request, std::filesystem::path file,
                                     const std::function<void(const std::shared_ptr<Request>&)>& started = {},
                                     std::stop_token stop = {});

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
    std::shared_ptr<Request> create(Request::Kind kind, URLRequest request, std::filesystem::path file,
                                    Request::Completion completion);

    friend class Request;
    friend struct Impl;
    friend struct SessionLane;
    // `drive`: run the transfer on this thread when a lane is idle (a blocking call's first send).
    void send(const std::shared_ptr<Request>& request, bool drive = false);
    void failed(const std::shared_ptr<Request>& request, std::shared_ptr<const foundation::Error> error);
    void finish(const std::shared_ptr<Request>& request, std::shared_ptr<const foundation::Error> error);
    void cancel(const std::shared_ptr<Request>& request, std::shared_ptr<const foundation::Error> error);
    void setPaused(const std::shared_ptr<Request>& request, bool paused);

    Configuration configuration_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
