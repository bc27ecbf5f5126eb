/*
 * Builds URL-encoded requests, sends them through one of three sessions and turns each outcome
 * into a body, a raw answer or a thrown error. Data moves from makeRequest to perform, which
 * records a failure in a RawResponse instead of throwing it; the JSON performers then validate the
 * body and pass any error to handleRequestFailure. The progress, timeout and JSON performers keep
 * a SuspendedUploads guard alive while they wait. The sessions live in one HTTPSessions object
 * obtained from the service registry, and the functions at the end suspend, resume or cancel tasks
 * across all three.
 */
#include "Managers/HTTPSession.h"

#include "Environments/DevelopmentSettings.h"
#include "Http/HttpError.h"
#include "Http/ResponseValidation.h"
#include "Http/URL.h"
#include "Network/Monitor/NetworkActivityLogger.h"
#include "Network/Monitor/SyncRequestEventMonitor.h"
#include "Network/PercentEncoding.h"
#include "Utils/AuthenticationRequestInterceptor.h"
#include "Utils/CommonError.h"
#include "Utils/ErrorCode429Retrier.h"
#include "Utils/NetworkErrorUtil.h"

namespace tessel {

using platform::http::Request;
using platform::http::Session;
using platform::http::URLRequest;

namespace {

// URL-encoded parameters: the query of GET, HEAD and DELETE, the form body of the others.
URLRequest makeRequest(const std::string& url, const std::string& method,
                       const platform::http::HTTPHeaders& headers, const Parameters& parameters) {
    URLRequest request(url, method);
    for (const auto& [name, value] : headers.fields()) request.headers.set(name, value);
    if (!parameters.empty()) {
        std::string encoded = encodeParameters(parameters);
        if (method == "GET" || method == "HEAD" || method == "DELETE") {
            // A URL that already has a query is extended, not given a second one: "/a?x=1" with
            // y=2 becomes "/a?x=1&y=2", while "/a" becomes "/a?y=2".
            request.url += (url.find('?') == std::string::npos ? "?" : "&") + encoded;
        } else {
            request.body = encoded;
            // A Content-Type given by the caller is kept; the body is form-encoded either way.
            if (!request.headers.contains("Content-Type"))
                request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
        }
    }
    return request;
}

URLRequest makeRequest(const std::string& url, const std::string& method, const HeaderKind& kind,
                       const Parameters& parameters) {
    platform::http::HTTPHeaders headers;
    for (const auto& [name, value] : HeaderManager::headers(kind)) headers.set(name, value);
    return makeRequest(url, method, headers, parameters);
}

std::shared_ptr<Session> makeSession(const std::string& label, double timeout,
                                     std::vector<std::shared_ptr<platform::http::EventMonitor>> monitors,
                                     const HTTPSessions::Options& options) {
    Session::Configuration c;
    c.label = label;
    c.timeoutInterval = timeout;
    // One object serves twice below: as the adapter of outgoing requests and as the second
    // retrier, asked only when the 429 retrier declines.
    auto interceptor = ServiceRegistry::shared().get<AuthenticationRequestInterceptorKey>();
    // The 429 retrier is asked first; the first answer other than "do not retry" decides.
    c.interceptor = std::make_shared<platform::http::Interceptor>(
        std::vector<std::shared_ptr<platform::http::RequestAdapter>>{interceptor},
        std::vector<std::shared_ptr<platform::http::RequestRetrier>>{std::make_shared<ErrorCode429Retrier>(),
                                                                     interceptor});
    c.eventMonitors = std::move(monitors);
    c.extraCAFile = DevelopmentSettings::shared().caFile;
    c.retryDelay = options.retryDelay;
    return Session::make(std::move(c));
}

}  // namespace

// Blocks until the request ends. A failure comes back in the error field, so callers have to look
// there before they use the data.
RawResponse perform(Session& session, URLRequest request, std::stop_token stop,
                    const std::function<void(const std::shared_ptr<Request>&)>& started, Request::Kind kind,
                    const std::filesystem::path& file) {
    auto r = session.perform(kind, std::move(request), file, started, stop);
    RawResponse raw{r->response(), r->data(), r->error(), {}};
    // After a successful download, data holds the path of the file and not a body, or stays empty
    // when the request reports no file. A failed download keeps whatever data the request had and
    // gets no hash.
    if (kind == Request::Kind::download && !raw.error) {
        raw.data = r->fileURL() ? r->fileURL()->string() : "";
        raw.fileSHA1 = r->fileSHA1();
    }
    return raw;
}

// Validation is skipped when the transport already failed, so the first error is the one reported.
// An answer without a response object is checked as status 0.
std::string checkedJSONBody(RawResponse raw, const std::string& method, const std::string& label) {
    if (!raw.error) {
        try {
            platform::http::checkJSON(method, raw.response ? raw.response->statusCode : 0, raw.data);
        } catch (const platform::http::HttpError& e) {
            // The caught object dies with the handler, so a copy is stored to be used after it.
            raw.error = e.clone();
        }
    }
    if (raw.error) throwError(handleRequestFailure(raw.error, raw.response, label));
    return std::move(raw.data);
}

URLRequest preparedRequest(const std::string& url, const std::string& method,
                           const std::string& contentType) {
    // The parsed value is dropped: parsing only decides whether to go on, and the request is built
    // from the original string.
    if (!platform::http::URL::parse(url)) throw CommonError(CommonError::noURL);
    URLRequest request(url, method);
    request.timeoutInterval = 60;
    request.headers.set("Content-Type", contentType);
    return request;
}

std::string HTTPSession::performProgressRequest(const std::string& url, const std::string& method,
                                                const HeaderKind& headers, const Parameters& parameters,
                                                const ProgressHook& hook, std::stop_token stop) {
    // The download accounts for 80 of the 100 units: half a download reads as 40, a complete one
    // as 80. The other 20 are not filled here.
    auto progress = platform::foundation::Progress::discreteProgress(100);
    RawResponse raw;
    {
        // The inner block ends the hold as soon as the answer is in, so uploads are resumed before
        // validation and failure handling. raw is declared outside to outlive it.
        SuspendedUploads suspended(*session_);
        raw =
            perform(*session_, makeRequest(url, method, headers, parameters), stop, [&](const auto& request) {
                // The child is attached before the hook runs, so the hook receives a progress
                // already tied to the download.
                progress->addChild(request->downloadProgress(), 80);
                if (hook) hook(progress);
            });
    }
    auto data = checkedJSONBody(std::move(raw), method, "performRequest");
    // checkedJSONBody lets an empty body through for 204, 205 and HEAD. Here that becomes
    // emptyData, thrown directly without passing through handleRequestFailure.
    if (data.empty()) throw CommonError(CommonError::emptyData);
    return data;
}

RawResponse HTTPSession::performProgressRequestWithTimeout(const std::string& url, const std::string& method,
                                                           const HeaderKind& headers,
                                                           const Parameters& parameters, double timeout,
                                                           std::stop_token stop) {
    auto request = makeRequest(url, method, headers, parameters);
    // Zero or a negative value leaves the request's timeout as it was built.
    if (timeout > 0) request.timeoutInterval = timeout;
    SuspendedUploads suspended(*session_);
    return perform(*session_, std::move(request), stop);
}

RawResponse HTTPSession::request(const Route& route, double timeout, std::stop_token stop) {
    return performProgressRequestWithTimeout(
        route.path, "GET", HeaderKind::plain(HeaderKind::Case::noHeaders), route.params, timeout, stop);
}

std::string HTTPSession::performRequest(const std::string& url, const std::string& method,
                                        const Parameters& parameters, const HeaderKind& headers,
                                        bool expectsValue, std::stop_token stop,
                                        const std::function<void(const std::string&)>& decode) {
    auto raw = perform(*session_, makeRequest(url, method, headers, parameters), stop);
    if (!raw.error) {
        try {
            // Only the no-value form takes an empty answer, and only with status 200.
            platform::http::checkJSON(method, raw.response ? raw.response->statusCode : 0, raw.data,
                                      expectsValue ? std::set<long>{} : std::set<long>{200});
            // Thrown inside the try so that it is recorded by the handler below and takes the same
            // failure path as a rejected body.
            if (raw.data.empty() && expectsValue)
                throw platform::http::HttpError::other(
                    "Response could not be serialized, input data was empty.");
            // An accepted empty body never reaches decode; the caller just gets an empty string.
            // decode runs inside the try so that its exceptions count as request failures.
            if (decode && !raw.data.empty()) decode(raw.data);
        } catch (const platform::http::HttpError& e) {
            // This handler stands before the general one so that an HttpError keeps its own form
            // instead of being wrapped as a decoding failure.
            raw.error = e.clone();
        } catch (const std::exception& e) {
            // Only the text of the exception survives; its type is replaced by HttpError.
            // Something thrown that is not a std::exception leaves the function unhandled.
            raw.error =
                platform::http::HttpError::other(std::string("Response could not be decoded: ") + e.what())
                    .clone();
        }
    }
    if (raw.error) throwError(handleRequestFailure(raw.error, raw.response, "performRequest"));
    return raw.data;
}

std::optional<std::string> performJsonRequest(const std::string& url, const std::string& method,
                                              const Parameters& parameters,
                                              const platform::http::HTTPHeaders& headers,
                                              std::stop_token stop) {
    RawResponse raw;
    {
        // With no argument the guard holds the uploads of all three sessions, although the request
        // itself runs on the main one.
        SuspendedUploads suspended;
        raw = perform(mainSession().session(), makeRequest(url, method, headers, parameters), stop);
    }
    auto data = checkedJSONBody(std::move(raw), method, "performJsonRequest");
    // Absent stands for an allowed empty answer, so a returned string is never empty.
    if (data.empty()) return std::nullopt;
    return data;
}

HTTPSessions::HTTPSessions() : HTTPSessions(Options()) {}

// HTTPSession has no default constructor, so the last two members start with a null session and
// are replaced in the body, once the monitor they share is known. Calling session() on them before
// that would dereference null. A monitor in the options takes precedence over the registry's.
HTTPSessions::HTTPSessions(Options options)
    : mainSession(makeSession("main", options.mainTimeout, {NetworkActivityLogger::shared()}, options)),
      syncSession(nullptr),
      transferSession(nullptr) {
    // One monitor counts the synchronisation and transfer sessions together.
    auto monitor = options.syncMonitor ? options.syncMonitor
                                       : std::shared_ptr<platform::http::EventMonitor>(
                                             ServiceRegistry::shared().get<SyncRequestEventMonitorKey>());
    syncSession = HTTPSession(
        makeSession("sync", options.syncTimeout, {NetworkActivityLogger::shared(), monitor}, options));
    transferSession = HTTPSession(makeSession("transfer", options.transferTimeout,
                                              {NetworkActivityLogger::shared(), monitor}, options));
}

HTTPSession& mainSession() {
    // The returned reference owns nothing: it is valid only while the HTTPSessions object stays
    // alive elsewhere.
    return ServiceRegistry::shared().get<HTTPSessionsKey>()->mainSession;
}
HTTPSession& syncSession() {
    return ServiceRegistry::shared().get<HTTPSessionsKey>()->syncSession;
}
HTTPSession& transferSession() {
    return ServiceRegistry::shared().get<HTTPSessionsKey>()->transferSession;
}

void withTasksOfAllSessions(const TaskListing& body) {
    // This local handle keeps the sessions alive for the whole loop. body is called once per
    // session, in the order main, sync, transfer.
    auto sessions = ServiceRegistry::shared().get<HTTPSessionsKey>();
    for (auto* s : {&sessions->mainSession, &sessions->syncSession, &sessions->transferSession})
        body(s->session().tasks());
}

void suspendUploadTasks(const Session::TaskListing& tasks) {
    for (const auto& t : tasks.uploadTasks) t->suspend();
}

void resumeUploadTasks(const Session::TaskListing& tasks) {
    for (const auto& t : tasks.uploadTasks) t->resume();
}

void cancelTasks(const Session::TaskListing& tasks) {
    // Acts on the given listing alone, covering all three kinds of task.
    for (const auto* group : {&tasks.dataTasks, &tasks.uploadTasks, &tasks.downloadTasks})
        for (const auto& t : *group) t->cancel();
}

void suspendAllUploadTasks() {
    withTasksOfAllSessions(suspendUploadTasks);
}
void resumeAllUploadTasks() {
    withTasksOfAllSessions(resumeUploadTasks);
}

SuspendedUploads::SuspendedUploads() {
    // session_ stays null here, which tells the destructor to resume every session.
    suspendAllUploadTasks();
}

// Only a pointer is kept, so the session must outlive the guard.
SuspendedUploads::SuspendedUploads(Session& session) : session_(&session) {
    suspendUploadTasks(session.tasks());
}

SuspendedUploads::~SuspendedUploads() {
    // Nothing is remembered from construction: the tasks are listed again, so an upload that
    // joined the session meanwhile gets a resume call too.
    if (session_)
        resumeUploadTasks(session_->tasks());
    else
        resumeAllUploadTasks();
}

void cancelAllSessionTasks() {
    // As the transport cancels them: each request fails with the URL error "cancelled".
    auto sessions = ServiceRegistry::shared().get<HTTPSessionsKey>();
    for (auto* s : {&sessions->mainSession, &sessions->syncSession, &sessions->transferSession})
        s->session().cancelAllTasks();
}

}  // namespace tessel
