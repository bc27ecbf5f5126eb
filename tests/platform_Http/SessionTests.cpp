// The transfer layer against a real HTTPS server: validation, TLS, redirects, files, idle
// timeouts, cancellation, retries and monitors.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "Foundation/URLError.h"
#include "Http/HttpError.h"
#include "Http/Session.h"
#include "TlsTestServer.h"

using namespace platform::http;
namespace urlerror = platform::foundation::urlerror;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::optional<HTTPURLResponse> response;
    std::string data;
    std::optional<fs::path> file;
    std::shared_ptr<const platform::foundation::Error> error;
    unsigned retries = 0;
};

Outcome capture(const Request& r) {
    return {r.response(), r.data(), r.fileURL(), r.error(), r.retryCount()};
}

template <class Start>
Outcome wait(Start start) {
    std::promise<Outcome> promise;
    start([&](const Request& r) { promise.set_value(capture(r)); });
    return promise.get_future().get();
}

const HttpError* httpError(const Outcome& o) {
    return dynamic_cast<const HttpError*>(o.error.get());
}

std::int64_t urlCode(const Outcome& o) {
    auto* e = httpError(o);
    if (!e || e->kind() != HttpError::Kind::sessionTaskFailed || !e->underlyingError()) return 0;
    return e->underlyingError()->code();
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.server();
        s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ok":true})", "application/json");
        });
        s.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
            ports.insert(req.remote_port);
            res.set_content("1", "application/json");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_header("x-error-code", "00217");
            res.set_content("{}", "application/json");
        });
        s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/json");
        });
        s.Get("/text",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
        s.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
            uploaded = req.body;
            res.set_content(R"({"id":1})", "application/json");
        });
        s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("new contents", "application/octet-stream");
        });
        s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            res.set_content("late", "text/plain");
        });
        s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 6) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                sink.write("x", 1);
                return true;
            });
        });
        s.Get("/busy", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(busyMutex);
            ports.insert(req.remote_port);
            maxInFlight = std::max(maxInFlight, ++inFlight);
            met.notify_all();
            // Held until three requests have been here at once, however slowly the connections open.
            met.wait_for(lock, std::chrono::seconds(5), [this] { return maxInFlight >= 3; });
            --inFlight;
            res.set_content("1", "application/json");
        });
        s.Get("/flaky", [this](const httplib::Request& req, httplib::Response& res) {
            seenHeaders.push_back(req.get_header_value("X-Attempt"));
            if (++flaky < 3) {
                res.status = 503;
                return;
            }
            res.set_content("[]", "application/json");
        });
        server.start();
    }

    std::shared_ptr<Session> session(Session::Configuration c = {}) {
        c.extraCAFile = server.caFile();
        return Session::make(std::move(c));
    }

    URLRequest get(const std::string& path) { return URLRequest{server.base() + path}; }

    TlsTestServer server;
    std::set<int> ports;
    std::mutex busyMutex;
    std::condition_variable met;
    int inFlight = 0, maxInFlight = 0;
    std::string uploaded;
    std::atomic<int> flaky{0};
    std::vector<std::string> seenHeaders;
};

TEST_F(SessionTest, ReusesOneConnectionForSequentialRequests) {
    auto s = session();
    for (int i = 0; i < 5; ++i) {
        auto o = wait([&](auto done) { s->request(get("/port"), done); });
        ASSERT_FALSE(o.error) << o.error->description();
    }
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(SessionTest, ConcurrentRequestsUseEveryHostConnectionAtOnceAndNoMore) {
    Session::Configuration c;
    c.maxConnectionsPerHost = 3;
    auto s = session(c);
    std::vector<std::future<Outcome>> outcomes;
    for (int i = 0; i < 7; ++i) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        outcomes.push_back(promise->get_future());
        s->request(get("/busy"), [promise](const Request& r) { promise->set_value(capture(r)); });
    }
    for (auto& outcome : outcomes) {
        auto o = outcome.get();
        EXPECT_FALSE(o.error) << o.error->description();
    }
    std::lock_guard lock(busyMutex);
    EXPECT_EQ(maxInFlight, 3);
    EXPECT_LE(ports.size(), 3u);
}

TEST_F(SessionTest, ValidatesStatusAcceptAndRedirects) {
    auto s = session();
    struct Case {
        const char* name;
        std::string path;
        std::string accept;
        std::optional<long> failedStatus;
        bool fails;
    };
    const Case cases[] = {
        {"2xx JSON is accepted", "/json", "application/json", std::nullopt, false},
        {"wildcard subtype matches", "/json", "application/*", std::nullopt, false},
        {"another media type fails", "/text", "application/json", std::nullopt, true},
        {"404 fails with its status", "/missing", "", 404, true},
        {"a redirect is not followed", "/redirect", "", 302, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLRequest r = get(c.path);
        if (!c.accept.empty()) r.headers.set("Accept", c.accept);
        auto o = wait([&](auto done) { s->request(r, done); });
        EXPECT_EQ(static_cast<bool>(o.error), c.fails);
        if (c.failedStatus) {
            ASSERT_TRUE(httpError(o));
            EXPECT_EQ(httpError(o)->responseCode(), c.failedStatus);
            ASSERT_TRUE(o.response);
            EXPECT_EQ(o.response->statusCode, *c.failedStatus);
        }
    }
    // The failed response keeps its headers for the error mapping.
    auto o = wait([&](auto done) { s->request(get("/missing"), done); });
    EXPECT_EQ(o.response->headers.value("X-Error-Code"), "00217");
}

TEST_F(SessionTest, RefusesAnUntrustedCertificate) {
    auto s = Session::make({});  // the test CA is not trusted
    auto o = wait([&](auto done) { s->request(get("/json"), done); });
    EXPECT_EQ(urlCode(o), urlerror::kServerCertificateUntrusted);
}

TEST_F(SessionTest, RefusesATextThatIsNoURL) {
    auto s = session();
    auto o = wait([&](auto done) { s->request(URLRequest{server.base() + "/item/4 2"}, done); });
    ASSERT_TRUE(httpError(o));
    EXPECT_EQ(httpError(o)->kind(), HttpError::Kind::other);
}

TEST_F(SessionTest, UploadsAFileAndReportsProgress) {
    auto s = session();
    fs::path file = server.dir() / "up.bin";
    std::string contents(300000, 'a');
    std::ofstream(file, std::ios::binary) << contents;
    URLRequest r = get("/upload");
    r.method = "POST";
    std::shared_ptr<Request> request;
    auto o = wait([&](auto done) { request = s->upload(r, file, done); });
    ASSERT_FALSE(o.error) << o.error->description();
    EXPECT_EQ(uploaded, contents);
    EXPECT_EQ(o.data, R"({"id":1})");
    EXPECT_EQ(request->uploadProgress()->fractionCompleted(), 1.0);

    auto missing = wait([&](auto done) { s->upload(r, server.dir() / "none", done); });
    EXPECT_EQ(urlCode(missing), urlerror::kFileDoesNotExist);
}

TEST_F(SessionTest, DownloadReplacesTheFileOnlyOnSuccess) {
    auto s = session();
    fs::path dest = server.dir() / "dest.bin";
    std::ofstream(dest) << "old";
    auto failed = wait([&](auto done) { s->download(get("/missing"), dest, done); });
    EXPECT_TRUE(failed.error);
    EXPECT_FALSE(failed.file);
    EXPECT_EQ(slurp(dest), "old");  // the error body never becomes the file

    auto ok = wait([&](auto done) { s->download(get("/file"), dest, done); });
    ASSERT_FALSE(ok.error) << ok.error->description();
    EXPECT_EQ(ok.file, dest);
    EXPECT_EQ(slurp(dest), "new contents");

    auto noFolder = wait([&](auto done) { s->download(get("/file"), server.dir() / "no" / "f", done); });
    EXPECT_TRUE(noFolder.error);
    EXPECT_FALSE(noFolder.file);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(server.dir())) ++entries;
    EXPECT_EQ(entries, 3u);  // cert, key, dest: no temporary file left behind
}

TEST_F(SessionTest, IdleTimeoutSparesASlowButMovingTransfer) {
    Session::Configuration c;
    c.timeoutInterval = 2;
    auto s = session(c);
    auto stalled = wait([&](auto done) { s->request(get("/stall"), done); });
    EXPECT_EQ(urlCode(stalled), urlerror::kTimedOut);
    auto moving = wait([&](auto done) { s->request(get("/trickle"), done); });  // ~3.6 s in all
    ASSERT_FALSE(moving.error) << moving.error->description();
    EXPECT_EQ(moving.data, "xxxxxx");
}

TEST_F(SessionTest, CancellationFinishesTheRequestOnce) {
    auto s = session();
    std::atomic<int> calls{0};
    std::promise<Outcome> explicitDone;
    auto r = s->request(get("/stall"), [&](const Request& req) {
        ++calls;
        explicitDone.set_value(capture(req));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r->cancel();
    r->cancel();
    auto o = explicitDone.get_future().get();
    ASSERT_TRUE(httpError(o));
    EXPECT_EQ(httpError(o)->kind(), HttpError::Kind::explicitlyCancelled);

    std::promise<Outcome> taskDone;
    s->request(get("/stall"), [&](const Request& req) { taskDone.set_value(capture(req)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->cancelAllTasks();
    EXPECT_EQ(urlCode(taskDone.get_future().get()), urlerror::kCancelled);
    EXPECT_TRUE(s->tasks().dataTasks.empty());
    EXPECT_EQ(calls.load(), 1);
}

// Adapts every send (numbering it) and retries 503 twice after a delay.
struct CountingInterceptor final : RequestInterceptor {
    std::atomic<int> sends{0};
    std::vector<double> delays;
    void adapt(URLRequest& r, Session&) override { r.headers.set("X-Attempt", std::to_string(++sends)); }
    void retry(Request& r, Session&, const platform::foundation::Error& e,
               std::function<void(RetryResult)> completion) override {
        auto* h = dynamic_cast<const HttpError*>(&e);
        if (h && h->responseCode() == 503 && r.retryCount() < 2) {
            delays.push_back(r.retryCount() + 1.0);
            return completion(RetryResult::retryAfter(r.retryCount() + 1.0));
        }
        completion(RetryResult::doNotRetry());
    }
};

struct CountingMonitor final : EventMonitor {
    std::atomic<int> resumed{0}, finished{0};
    void requestDidResume(const Request&) override { ++resumed; }
    void requestDidFinish(const Request&) override { ++finished; }
};

TEST_F(SessionTest, RetriesReadaptEachSendAndMonitorsSeeOneRequest) {
    auto interceptor = std::make_shared<CountingInterceptor>();
    auto monitor = std::make_shared<CountingMonitor>();
    std::vector<double> waited;
    Session::Configuration c;
    c.interceptor = interceptor;
    c.eventMonitors = {monitor};
    c.retryDelay = [&](double seconds) {
        waited.push_back(seconds);
        return std::chrono::milliseconds(1);
    };
    auto s = session(c);
    auto o = wait([&](auto done) { s->request(get("/flaky"), done); });
    ASSERT_FALSE(o.error) << o.error->description();
    EXPECT_EQ(o.retries, 2u);
    EXPECT_EQ(seenHeaders, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(waited, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(monitor->resumed.load(), 1);
    EXPECT_EQ(monitor->finished.load(), 1);
}

TEST_F(SessionTest, ConnectionRefusedIsCannotConnect) {
    auto s = session();
    auto o = wait([&](auto done) { s->request(URLRequest{"https://127.0.0.1:1/x"}, done); });
    EXPECT_EQ(urlCode(o), urlerror::kCannotConnectToHost);
}

}  // namespace
