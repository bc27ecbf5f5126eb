#pragma once
// The three process-wide REST sessions and their request performers. Each performer blocks its
// caller until the answer is in (cancel through the stop token), gives uploads second place
// while it waits, validates the answer and runs every failure through handleRequestFailure.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Foundation/Progress.h"
#include "Http/HTTPHeaders.h"
#include "Http/Session.h"
#include "Network/HeaderManager.h"
#include "Network/Route.h"

namespace tessel {

using ProgressHook = std::function<void(std::shared_ptr<platform::foundation::Progress>)>;
using Parameters = std::map<std::string, std::string>;

struct RawResponse {
    std::optional<platform::http::HTTPURLResponse> response;
    std::string data;
    std::shared_ptr<const platform::foundation::Error> error;
    // Of a download: the SHA-1 of the file, taken as it was written.
    std::vector<std::byte> fileSHA1;
};

class HTTPSession {
public:
    explicit HTTPSession(std::shared_ptr<platform::http::Session> session) : session_(std::move(session)) {}
    platform::http::Session& session() const { return *session_; }

    // GET-style data request with URL-encoded parameters; the body must be JSON (empty only for
    // 204/205/HEAD) and present (else CommonError::emptyData). Label "performRequest".
    std::string performProgressRequest(const std::string& url, const std::string& method,
                                       const HeaderKind& headers, const Parameters& parameters,
                                       const ProgressHook& hook = {}, std::stop_token stop = {});
    // The raw answer, whatever its outcome, with no failure handling; a timeout above 0 replaces
    // the session's idle timeout.
    RawResponse performProgressRequestWithTimeout(const std::string& url, const std::string& method,
                                                  const HeaderKind& headers, const Parameters& parameters,
                                                  double timeout, std::stop_token stop = {});
    RawResponse request(const Route& route, double timeout, std::stop_token stop = {});

    // The token, account and no-value requests: an empty answer is accepted only with status 200
    // (and only when no value is expected); any other body must be JSON. `decode` reads the
    // value out of the body (throwing when it cannot); its failure, like every other, goes
    // through handleRequestFailure. Label "performRequest".
    std::string performRequest(const std::string& url, const std::string& method,
                               const Parameters& parameters, const HeaderKind& headers, bool expectsValue,
                               std::stop_token stop = {},
                               const std::function<void(const std::string&)>& decode = {});

private:
    std::shared_ptr<platform::http::Session> session_;
};

// The body of an answer the JSON performers accept: a transport error, or an answer that is not
// JSON fit for `method` (an empty body only for 204, 205 and HEAD), goes through
// handleRequestFailure under `label` and is thrown.
std::string checkedJSONBody(RawResponse raw, const std::string& method, const std::string& label);

// A request an operation builds itself: the URL must parse (else CommonError::noURL and nothing
// is sent), a 60 s idle timeout, and the operation's one Content-Type.
platform::http::URLRequest preparedRequest(const std::string& url, const std::string& method,
                                           const std::string& contentType);

// Sends `request` as a data, upload or download request and waits for its end.
RawResponse perform(platform::http::Session& session, platform::http::URLRequest request,
                    std::stop_token stop,
                    const std::function<void(const std::shared_ptr<platform::http::Request>&)>& started = {},
                    platform::http::Request::Kind kind = platform::http::Request::Kind::data,
                    const std::filesystem::path& file = {});

// A data request on the main session, with every session's uploads held while it waits; the
// body must be JSON and is handed back as it came, absent where an empty answer is allowed
// (204, 205, HEAD). Label "performJsonRequest".
std::optional<std::string> performJsonRequest(const std::string& url, const std::string& method,
                                              const Parameters& parameters,
                                              const platform::http::HTTPHeaders& headers,
                                              std::stop_token stop = {});

class HTTPSessions {
public:
    struct Options {
        double mainTimeout = 10;
        double syncTimeout = 10;
        double transferTimeout = 60;
        std::function<std::chrono::milliseconds(double)> retryDelay;  // tests shorten 429 waits
        // Default: the registry's SyncRequestEventMonitor.
        std::shared_ptr<platform::http::EventMonitor> syncMonitor;
    };
    HTTPSessions();
    explicit HTTPSessions(Options options);

    HTTPSession mainSession;
    HTTPSession syncSession;
    HTTPSession transferSession;
};

struct HTTPSessionsKey {
    using Value = HTTPSessions;
    static std::shared_ptr<HTTPSessions> liveValue() { return std::make_shared<HTTPSessions>(); }
};

HTTPSession& mainSession();
HTTPSession& syncSession();
HTTPSession& transferSession();

using TaskListing = std::function<void(const platform::http::Session::TaskListing&)>;
void withTasksOfAllSessions(const TaskListing& body);
void suspendUploadTasks(const platform::http::Session::TaskListing& tasks);
void resumeUploadTasks(const platform::http::Session::TaskListing& tasks);
void cancelTasks(const platform::http::Session::TaskListing& tasks);
void suspendAllUploadTasks();
void resumeAllUploadTasks();
void cancelAllSessionTasks();

// Holds the upload tasks of one session, or of every session, while it lives: the request sent
// meanwhile goes first, and the uploads go on however that request ends (a progress hook that
// throws included).
class SuspendedUploads {
public:
    SuspendedUploads();  // every session's
    explicit SuspendedUploads(platform::http::Session& session);
    ~SuspendedUploads();
    SuspendedUploads(const SuspendedUploads&) = delete;
    SuspendedUploads& operator=(const SuspendedUploads&) = delete;

private:
    platform::http::Session* session_ = nullptr;
};

}  // namespace tessel
