// The REST client against a real HTTPS server: token refresh shared by concurrent 401s, the
// service's error codes, invalid-user sign-out, and the 429 schedule.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "Auth/AuthService.h"
#include "Auth/TokenManager.h"
#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Environments/DummyAppEnvironment.h"
#include "Http/HostInfo.h"
#include "Http/HttpError.h"
#include "InMemoryKeychain.h"
#include "Managers/HTTPSession.h"
#include "Managers/NetworkManager.h"
#include "Managers/UserDefaultsManager.h"
#include "TemporaryFolder.h"
#include "TestAppEnvironment.h"
#include "TlsTestServer.h"
#include "Utils/AuthenticationRequestInterceptor.h"
#include "Utils/CommonError.h"
#include "Utils/RemoteLogUtil.h"

using namespace tessel;
using platform::http::HttpError;

namespace {

// One server for the whole process, created before the first test and deleted after the last. It
// is null until then, so nothing may use it during static initialisation.
TlsTestServer* server = nullptr;

// What the server's handler threads and the tests share. The mutex guards everything but the
// atomic counter. The one condition variable serves arrivals as well as releases, so every waiter
// checks a predicate and every change is announced with notify_all.
struct State {
    std::mutex mutex;
    std::condition_variable arrived;   // a /guarded request came in
    std::vector<std::string> bearers;  // Authorization of every /guarded request, in arrival order
    // Atomic because the /busy handler counts without taking the mutex.
    std::atomic<int> hits429{0};
    // Body of the last upload, deletion or token request, or the target of the last search. Each
    // overwrites the one before, so a test reads it straight after its call.
    std::string lastUpload;
    httplib::Headers lastHeaders;
    // Replaced answers of the validation, account and token endpoints; empty: the usual one.
    std::string validateBody, accountBody, tokenBody;
    // The upload to item 77 is held before its body is read until it is released.
    bool uploadHeld = false, uploadReleased = false;
    // While set, a /guarded request is answered only once it is released.
    bool guardedHeld = false, guardedReleased = false;
} state;

// Registers all routes before the server starts. They stay the same for every test; what varies is
// held in the shared state, which the fixture resets.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        server = new TlsTestServer();
        // Read once per process by the sessions: the test CA is trusted beside the system's.
        setenv("TESSEL_CA_FILE", server->caFile().c_str(), 1);
        auto& s = server->server();
        s.Get("/home/rest/guarded", [](const httplib::Request& req, httplib::Response& res) {
            auto bearer = req.get_header_value("Authorization");
            {
                std::unique_lock lock(state.mutex);
                // Recorded before any holding back, so that a test can see that the request has
                // arrived while its answer is still pending.
                state.bearers.push_back(bearer);
                state.arrived.notify_all();
                // Passes at once unless a test has set guardedHeld. The wait gives up the mutex,
                // so other handlers and the test can go on.
                state.arrived.wait(lock, [] { return !state.guardedHeld || state.guardedReleased; });
            }
            // Slept without the mutex, so that concurrent requests overlap instead of queueing
            // behind one another.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Judged by the header as it arrived: old and stale tokens get 401, whatever has been
            // stored by the client since.
            if (bearer != "Bearer new") {
                res.status = 401;
                return;
            }
            res.set_content("{}", "application/json");
        });
        // Answers as its query asks: status=403&code=00217 gives a 403 with x-error-code 00217.
        // Without code or auth the header in question is absent.
        s.Get("/home/rest/coded", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.get_param_value("status"));
            if (req.has_param("code")) res.set_header("x-error-code", req.get_param_value("code"));
            if (req.has_param("auth")) res.set_header("www-authenticate", req.get_param_value("auth"));
            res.set_content("{}", "application/json");
        });
        s.Get("/home/rest/slow", [](const httplib::Request&, httplib::Response& res) {
            // Long enough for a test to cancel the request while it is still in flight.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("{}", "application/json");
        });
        s.Get("/home/rest/busy", [](const httplib::Request&, httplib::Response& res) {
            // Never succeeds, so the count at the end is the first send plus all retries.
            ++state.hits429;
            res.status = 429;
        });
        // Taking a content reader makes the handler run before the body has been read. While it
        // waits, nothing drains the connection, and a large upload stalls once the buffers are
        // full.
        s.Post("/home/rest/item/77/file",
               [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                   {
                       std::unique_lock lock(state.mutex);
                       state.uploadHeld = true;
                       state.arrived.notify_all();
                       state.arrived.wait(lock, [] { return state.uploadReleased; });
                   }
                   // Reads the body to its end and discards it, so that the client can finish
                   // sending and receive the answer.
                   read([](const char*, size_t) { return true; });
                   res.set_content(R"({"id":77})", "application/json");
               });
        s.Post("/home/rest/item/(\\d+)/file", [](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(state.mutex);
            // Recorded before the outcome is chosen, so a refused upload can be inspected as well.
            state.lastUpload = req.body;
            state.lastHeaders = req.headers;
            // Item 500 is the one whose upload is refused; every other number gets the same
            // created item.
            if (req.matches[1] == "500") {
                res.status = 500;
                res.set_content(R"({"error":"disk"})", "application/json");
                return;
            }
            res.set_content(R"({"id":5})", "application/json");
        });
        s.Post("/home/rest/item/delete", [](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(state.mutex);
            state.lastUpload = req.body;
            state.lastHeaders = req.headers;
            res.set_content("{}", "application/json");
        });
        s.Get("/home/rest/authentication/validate", [](const httplib::Request& req, httplib::Response& res) {
            res.status = req.has_header("X-Empty-204") ? 204 : 200;
            std::lock_guard lock(state.mutex);
            // With no replaced body the usual answer is a 200 with nothing in it.
            if (!state.validateBody.empty()) res.set_content(state.validateBody, "application/json");
        });
        s.Get("/home/rest/account", [](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(state.mutex);
            res.set_content(state.accountBody, "application/json");
        });
        s.Get("/home/rest/item/(\\d+)/information", [](const httplib::Request& req, httplib::Response& res) {
            // 500 file under 120; 120 file under 500 (a folder); 121 file under 600 (a file).
            static const std::map<std::string, std::string> items = {
                {"500",
                 R"({"id":500,"parentId":120,"name":"f","size":1,"isDir":true,"modificationDate":"x"})"},
                {"120",
                 R"({"id":120,"parentId":500,"name":"a","size":1,"isDir":false,"modificationDate":"x"})"},
                {"121",
                 R"({"id":121,"parentId":600,"name":"b","size":1,"isDir":false,"modificationDate":"x"})"},
                {"600",
                 R"({"id":600,"parentId":1,"name":"c","size":1,"isDir":false,"modificationDate":"x"})"},
                {"7", R"({"id":7,"parentId":9,"name":"m","size":1,"isDir":false,"modificationDate":"x"})"},
                {"9", R"({"id":9,"parentId":1,"name":"d","size":1,"isDir":true,"modificationDate":"x"})"},
            };
            auto it = items.find(req.matches[1]);
            if (it == items.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/json");
        });
        s.Post("/home/rest/item/move", [](const httplib::Request&, httplib::Response& res) {
            // Refuses every move, so whether a move counts depends on what the information route
            // says about the item's parent.
            res.status = 500;
            res.set_content("{}", "application/json");
        });
        s.Get("/home/rest/item/search", [](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(state.mutex);
                // The target is the path and query as sent, still percent-encoded, which lets a
                // test check the encoding itself.
                state.lastUpload = req.target;
            }
            // Both items have the same name to a reader, the first decomposed (e plus a combining
            // accent) under parent 8, the second composed under parent 9. Only the parent tells
            // them apart.
            res.set_content(
                R"({"items":[{"id":3,"parentId":8,"name":"e\u0301 & b","size":1,"isDir":false,"modificationDate":"x"},{"id":4,"parentId":9,"name":"\u00e9 & b","size":1,"isDir":false,"modificationDate":"x"}]})",
                "application/json");
        });
        s.Post("/home/rest/oauth/token", [](const httplib::Request& req, httplib::Response& res) {
            {
                // This lock has a scope of its own because the mutex is not recursive: the second
                // lock further down would otherwise deadlock.
                std::lock_guard lock(state.mutex);
                state.lastUpload = req.body;
                state.lastHeaders = req.headers;
            }
            if (req.has_header("X-Refuse")) {
                res.status = 401;
                return;
            }
            std::lock_guard lock(state.mutex);
            if (!state.tokenBody.empty()) return res.set_content(state.tokenBody, "application/json");
            // The refresh token r2 occurs nowhere else, so finding it in the store proves that
            // this answer was saved. The access token is the one /guarded accepts.
            res.set_content(
                R"({"access_token":"new","refresh_token":"r2","expires_in":3600,"token_type":"bearer","scope":"full"})",
                "application/json");
        });
        server->start();
    }
    void TearDown() override { delete server; }
};
// Registered during static initialisation, ahead of the test run. Googletest owns the object and
// deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Refreshes by storing "new" (or fails), after a pause long enough for the others to park.
class RefreshDouble final : public AuthService {
public:
    std::atomic<int> refreshes{0}, signOuts{0};
    bool succeed = true;
    // With the default of 0 the wait is over at once.
    std::size_t awaitedRequests = 0;  // /guarded requests the refresh waits for before it ends
    void refreshAuthToken(
        std::function<void(std::shared_ptr<const platform::foundation::Error>)> completion) override {
        ++refreshes;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::unique_lock lock(state.mutex);
            // Woken by the arrivals at /guarded. The time limit lets a test with too few requests
            // fail instead of hanging.
            state.arrived.wait_for(lock, std::chrono::seconds(20),
                                   [this] { return state.bearers.size() >= awaitedRequests; });
        }
        // A failed refresh leaves the old token in the store, so the next request is refused again
        // and asks for another refresh.
        if (!succeed) return completion(std::make_shared<platform::foundation::Error>("test", 1, "refused"));
        // Stored before the completion is called, so that a request resent because of it finds the
        // new token.
        Injected<TokenManagerKey>()->saveToken({"new", "r", std::nullopt});
        completion(nullptr);
    }
    // Only counts. The token and the running requests are left alone, unlike with the real
    // sign-out.
    void onInvalidUserError() override { ++signOuts; }
};

// Records the names posted and delivers nothing: observers are ignored and all get the id 0.
class CountingCenter final : public platform::ipc::NotificationCenter {
public:
    std::mutex mutex;
    std::vector<std::string> posted;
    void post(const std::string& name) override {
        std::lock_guard lock(mutex);
        posted.push_back(name);
    }
    ObserverId addObserver(const std::string&, Observer) override { return 0; }
    void removeObserver(ObserverId) override {}
};

// Gives each test a fresh set of services around the shared server, starting with an expired
// token. Results gathered from other threads, the delays and reports, are guarded by the fixture's
// own mutex, which is separate from that of the server state.
class RequestClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // First, so that no service installed by an earlier test in the process remains.
        ServiceRegistry::shared().resetForTesting();
        ServiceRegistry::shared().install<AppEnvironmentKey>(
            std::make_shared<tessel::testing::TestAppEnvironment>(
                std::make_shared<DummyAppEnvironment>(),
                tessel::testing::TestAppEnvironment::Names{.apiBaseURL = server->base() + "/home/rest"}));
        // Test cases run in parallel processes: each keeps its token to itself.
        ServiceRegistry::shared().install<KeychainKey>(std::make_shared<tessel::testing::InMemoryKeychain>());
        HTTPSessions::Options options;
        // Notes the delay asked for but waits a single millisecond, so the full 429 schedule of 1
        // + 2 + 4 + 8 = 15 seconds is checked without being sat through.
        options.retryDelay = [this](double seconds) {
            std::lock_guard lock(mutex);
            delays.push_back(seconds);
            return std::chrono::milliseconds(1);
        };
        options.syncMonitor = std::make_shared<platform::http::EventMonitor>();
        ServiceRegistry::shared().install<HTTPSessionsKey>(std::make_shared<HTTPSessions>(options));
        ServiceRegistry::shared().install<DistributedNotificationCenterKey>(center);
        // The item lookups read the root configuration cache, kept here in a throw-away suite.
        ServiceRegistry::shared().install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(
            std::make_shared<platform::defaults::Suite>(folder.path() / "UserDefaults.sqlite")));
        auth = std::make_shared<RefreshDouble>();
        // The interceptor and the registry get the same double, so its counters see refreshes and
        // sign-outs alike.
        ServiceRegistry::shared().get<AuthenticationRequestInterceptorKey>()->setDelegate(auth);
        ServiceRegistry::shared().install<AuthServiceKey>(auth);
        // Every test begins with a token that /guarded refuses; the other routes do not look at
        // it.
        Injected<TokenManagerKey>()->saveToken({"old", "r", std::nullopt});
        RemoteLogUtil::setRecorderForTesting([this](const std::string& name, const std::string&) {
            std::lock_guard lock(mutex);
            reports.push_back(name);
        });
        // The server outlives the single test, so what an earlier one left in the shared state is
        // wiped here.
        std::lock_guard lock(state.mutex);
        state.bearers.clear();
        state.hits429 = 0;
        state.validateBody.clear();
        state.accountBody.clear();
        state.tokenBody.clear();
        state.uploadHeld = state.uploadReleased = false;
        state.guardedHeld = state.guardedReleased = false;
    }
    // The recorder captures the fixture, so it has to go before the fixture does.
    void TearDown() override { RemoteLogUtil::setRecorderForTesting(nullptr); }

    std::string url(const std::string& path) { return server->base() + "/home/rest" + path; }

    // Runs `count` GETs of `path` at once on the sync session; each result is "ok" or the error.
    std::vector<std::shared_ptr<const platform::foundation::Error>> concurrently(int count,
                                                                                 const std::string& path) {
        // An explicit async launch gives each request its own thread. Deferred calls would run one
        // after another in get() and never meet.
        std::vector<std::future<std::shared_ptr<const platform::foundation::Error>>> results;
        for (int i = 0; i < count; ++i)
            results.push_back(std::async(std::launch::async, [this, path] {
                try {
                    syncSession().performProgressRequest(url(path), "GET",
                                                         HeaderKind::plain(HeaderKind::Case::noHeaders), {});
                    // A null pointer stands for success, which is why the tests check a result
                    // with EXPECT_FALSE.
                    return std::shared_ptr<const platform::foundation::Error>();
                } catch (...) {
                    // Turned into a value here, so that one failed request does not end the
                    // collecting of the others.
                    return platform::foundation::Error::from(std::current_exception());
                }
            }));
        std::vector<std::shared_ptr<const platform::foundation::Error>> errors;
        // Waits for each request in turn, so the errors are in the order of starting, not of
        // finishing.
        for (auto& r : results) errors.push_back(r.get());
        return errors;
    }

    tessel::testing::TemporaryFolder folder;
    std::mutex mutex;
    std::vector<double> delays;
    std::vector<std::string> reports;
    std::shared_ptr<CountingCenter> center = std::make_shared<CountingCenter>();
    std::shared_ptr<RefreshDouble> auth;
};

// Gives no value for success, for an error of another type and for an HttpError without a
// response. Comparing with 401 therefore checks the type of the error as well.
std::optional<std::int64_t> status(const std::shared_ptr<const platform::foundation::Error>& e) {
    auto* h = dynamic_cast<const HttpError*>(e.get());
    return h ? h->responseCode() : std::nullopt;
}

TEST_F(RequestClientTest, ConcurrentExpiredTokensShareOneRefreshAndRetryWithTheNewToken) {
    // Every first send is in before the refresh ends, however slowly the threads start.
    auth->awaitedRequests = 5;
    auto errors = concurrently(5, "/guarded");
    for (const auto& e : errors) EXPECT_FALSE(e) << e->description();
    EXPECT_EQ(auth->refreshes.load(), 1);
    std::lock_guard lock(state.mutex);
    // Five first sends and five retries.
    ASSERT_EQ(state.bearers.size(), 10u);
    EXPECT_EQ(std::count(state.bearers.begin(), state.bearers.end(), "Bearer old"), 5);
    // Every retry went out after the refresh, each with the new token.
    EXPECT_TRUE(std::all_of(state.bearers.begin() + 5, state.bearers.end(),
                            [](auto& b) { return b == "Bearer new"; }));
}

TEST_F(RequestClientTest, AFailedRefreshFailsEveryParkedRequestAndTheNextStartsAnother) {
    // Every first send is in before the failed refresh ends, however slowly the threads start: a
    // refusal met after it ended rightly starts another.
    auth->awaitedRequests = 4;
    auth->succeed = false;
    // The callers get the 401 that set off the refresh, not the error with which the refresh
    // itself ended.
    for (const auto& e : concurrently(4, "/guarded")) EXPECT_EQ(status(e), 401);
    EXPECT_EQ(auth->refreshes.load(), 1);
    auth->succeed = true;
    // The store still holds the old token, so this request is refused first and succeeds only
    // after a second refresh. The four arrivals recorded earlier already satisfy awaitedRequests.
    for (const auto& e : concurrently(1, "/guarded")) EXPECT_FALSE(e);
    EXPECT_EQ(auth->refreshes.load(), 2);
}

TEST_F(RequestClientTest, ARefusalOfAnAlreadyReplacedTokenIsResentWithoutRefreshing) {
    // The request leaves with "old"; while the server holds it, a refresh elsewhere stores "new".
    {
        std::lock_guard lock(state.mutex);
        // Set before the request starts, so that its answer cannot slip out early.
        state.guardedHeld = true;
    }
    auto result = std::async(std::launch::async, [this] { return concurrently(1, "/guarded"); });
    {
        std::unique_lock lock(state.mutex);
        // A mere expectation, because the release below must happen even if nothing arrived.
        // Returning here would leave the future's destructor waiting for a request the server
        // still holds.
        EXPECT_TRUE(
            state.arrived.wait_for(lock, std::chrono::seconds(30), [] { return !state.bearers.empty(); }));
    }
    Injected<TokenManagerKey>()->saveToken({"new", "r", std::nullopt});
    {
        std::lock_guard lock(state.mutex);
        // Stays set, so the resent request is not held a second time.
        state.guardedReleased = true;
    }
    state.arrived.notify_all();
    for (const auto& e : result.get()) EXPECT_FALSE(e);
    EXPECT_EQ(auth->refreshes.load(), 0);
    std::lock_guard lock(state.mutex);
    // The first send is judged by the old token it carried. The retry picks up the stored one,
    // with no refresh in between.
    EXPECT_EQ(state.bearers, (std::vector<std::string>{"Bearer old", "Bearer new"}));
}

// A 401 leads to a refresh, the retry with the stale token gets another 401, and there it has to
// end. Without the limit the two would alternate for ever.
TEST_F(RequestClientTest, ARequestIsRefreshedAtMostOnce) {
    // The refresh stores a token the server still refuses.
    class StaleRefresh final : public AuthService {
    public:
        std::atomic<int> refreshes{0};
        void refreshAuthToken(
            std::function<void(std::shared_ptr<const platform::foundation::Error>)> c) override {
            ++refreshes;
            Injected<TokenManagerKey>()->saveToken({"stale", "r", std::nullopt});
            c(nullptr);
        }
        void onInvalidUserError() override {}
    };
    auto stale = std::make_shared<StaleRefresh>();
    ServiceRegistry::shared().get<AuthenticationRequestInterceptorKey>()->setDelegate(stale);
    for (const auto& e : concurrently(1, "/guarded")) EXPECT_EQ(status(e), 401);
    EXPECT_EQ(stale->refreshes.load(), 1);
}

TEST_F(RequestClientTest, ARefusedTokenRequestIsNeverRefreshed) {
    // A real refresh whose own token request is refused: it must fail, not wait on itself.
    auto live = AuthServiceKey::liveValue();
    ServiceRegistry::shared().install<AuthServiceKey>(live);
    platform::http::URLRequest refused(url("/oauth/token"), "POST");
    refused.headers.set("X-Refuse", "1");
    // Sent straight on the main session with the header that makes the token route answer 401, as
    // a refused refresh would be.
    auto raw = perform(mainSession().session(), refused, {});
    EXPECT_EQ(status(raw.error), 401);
    EXPECT_EQ(auth->refreshes.load(), 0);
    // And the live refresh stores the service's new token.
    for (const auto& e : concurrently(2, "/guarded")) EXPECT_FALSE(e);
    // The double stores r as the refresh token and only the server's answer contains r2, so the
    // real service did this refresh.
    EXPECT_EQ(Injected<TokenManagerKey>()->loadToken()->refreshToken, "r2");
}

TEST_F(RequestClientTest, ARefreshEndingAfterTheInterceptorIsGoneFailsEveryParkedRequest) {
    // A refresh that ends only once the test lets it.
    class HeldRefresh final : public AuthService {
    public:
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        void refreshAuthToken(
            std::function<void(std::shared_ptr<const platform::foundation::Error>)> completion) override {
            // The thread holds its own references to the service, the future and the completion,
            // because it is detached and nothing joins it.
            std::thread([self = shared_from_this(), released = released, completion] {
                released.wait();
                completion(nullptr);
            }).detach();
        }
    };
    // Two requests refused for an expired token, sent without any retrier.
    platform::http::Session::Configuration c;
    // This session is configured by hand, so it is given the test server's CA explicitly.
    c.extraCAFile = server->caFile();
    auto plain = platform::http::Session::make(c);
    std::vector<std::shared_ptr<platform::http::Request>> refused;
    for (int i = 0; i < 2; ++i) {
        platform::http::URLRequest request(url("/guarded"));
        request.headers.set("Authorization", "Bearer old");
        refused.push_back(plain->perform(platform::http::Request::Kind::data, request, {}));
        // Also a precondition for the step below, which passes each request's error to retry().
        ASSERT_EQ(status(refused.back()->error()), 401);
    }
    auto held = std::make_shared<HeldRefresh>();
    auto interceptor = std::make_shared<AuthenticationRequestInterceptor>();
    interceptor->setDelegate(held);
    std::vector<std::future<platform::http::RetryResult>> answers;
    for (const auto& request : refused) {
        // Shared because std::function needs a copyable callable and a promise can only be moved.
        auto answer = std::make_shared<std::promise<platform::http::RetryResult>>();
        answers.push_back(answer->get_future());
        interceptor->retry(*request, *plain, *request->error(),
                           [answer](platform::http::RetryResult r) { answer->set_value(r); });
    }
    // Drops the test's reference while the refresh is still pending; the release comes only
    // afterwards, so the completion meets an interceptor that is gone.
    interceptor.reset();
    held->release.set_value();
    for (auto& answer : answers) {
        // A callback that never comes fails the test after ten seconds instead of blocking it in
        // get().
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The refresh reports success, yet no retry is asked for.
        EXPECT_FALSE(answer.get().retryRequired());
    }
}

TEST_F(RequestClientTest, AnswersTheDecodingFormCannotReadAreReportedFailures) {
    struct Case {
        const char* name;
        // Points at the field of the shared state that the case replaces, so one loop serves three
        // endpoints.
        std::string* body;
        std::string text;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"token answer of the wrong shape", &state.tokenBody, R"({"access_token":5})",
         [] { NetworkManager::refreshOAuthToken("r"); }},
        {"account answer of the wrong shape", &state.accountBody, "[1]",
         [] { NetworkManager::getAccount(); }},
        {"no-value answer that is not JSON", &state.validateBody, "<html>",
         [] { NetworkManager::authenticate(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Released before the call, because the handler answering it takes the same mutex.
            std::lock_guard lock(state.mutex);
            *c.body = c.text;
        }
        std::size_t before;
        {
            std::lock_guard lock(mutex);
            before = reports.size();
        }
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const HttpError& e) {
            // The callers see the client's own error type with kind other, not the exception of
            // the JSON library.
            EXPECT_EQ(e.kind(), HttpError::Kind::other);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not the client's error: " << e.what();
        }
        {
            std::lock_guard lock(mutex);
            // Exactly one report for each failure: neither lost nor repeated on the way up.
            ASSERT_EQ(reports.size(), before + 1);
            EXPECT_EQ(reports.back(), "Inconnu - performRequest");
        }
        std::lock_guard lock(state.mutex);
        // Emptied so that the next case meets the usual answer from this endpoint.
        c.body->clear();
    }
}

TEST_F(RequestClientTest, MapsTheServiceErrorCodes) {
    // A case expects either a CommonError or, with expected left empty, an HttpError with the
    // given status. The codes have to match in full: 00217 is recognised, while 217 and 00217x
    // fall back to the plain 403.
    struct Case {
        const char* name;
        std::string query;
        std::optional<CommonError::Case> expected;
        std::optional<std::int64_t> httpStatus;
        bool signsOut;
    };
    const Case cases[] = {
        {"banished device", "status=403&code=00217", CommonError::banishedDevice, {}, true},
        {"too many devices", "status=403&code=00706", CommonError::maxDevices, {}, true},
        {"device awaiting validation",
         "status=403&code=00220",
         CommonError::waitingValidationDevice,
         {},
         true},
        {"existing folder", "status=400&code=00402", CommonError::existingFolderName, {}, false},
        {"invalid folder name", "status=400&code=00428", CommonError::notValideFolderName, {}, false},
        {"code without leading zeros", "status=403&code=217", {}, 403, false},
        {"code with a suffix", "status=403&code=00217x", {}, 403, false},
        {"invalid token header",
         "status=403&auth=Bearer%20error%3D%22invalid_token%22",
         CommonError::invalidToken,
         {},
         true},
        {"plain 500", "status=500", {}, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on through all cases, so each one looks at the difference.
        int before = auth->signOuts;
        auto errors = concurrently(1, "/coded?" + c.query);
        // The cast also gives null when the request succeeded, so an unexpected success fails the
        // assertion below.
        auto* common = dynamic_cast<const CommonError*>(errors[0].get());
        if (c.expected) {
            ASSERT_TRUE(common);
            EXPECT_EQ(common->errorCase(), *c.expected);
        } else {
            EXPECT_EQ(status(errors[0]), c.httpStatus);
        }
        EXPECT_EQ(auth->signOuts - before, c.signsOut ? 1 : 0);
    }
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], "Inconnu - performRequest");
}

TEST_F(RequestClientTest, AnInvalidUserCancelsEverythingDropsTheTokenAndPostsOnce) {
    auto live = AuthServiceKey::liveValue();  // the real sign-out
    ServiceRegistry::shared().install<AuthServiceKey>(live);
    // Runs on the transfer session while the refusals arrive on the sync session, so the
    // cancelling has to reach across sessions.
    auto slow = std::async(std::launch::async, [this] {
        try {
            transferSession().performProgressRequest(url("/slow"), "GET",
                                                     HeaderKind::plain(HeaderKind::Case::noHeaders), {});
            return std::shared_ptr<const platform::foundation::Error>();
        } catch (...) {
            return platform::foundation::Error::from(std::current_exception());
        }
    });
    // Gives the slow request time to reach the server, well within the 1.5 seconds it is kept
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto errors = concurrently(3, "/coded?status=403&code=00706");
    for (const auto& e : errors) {
        auto* common = dynamic_cast<const CommonError*>(e.get());
        // A request cancelled by another's sign-out fails as cancelled, unreported.
        EXPECT_TRUE(
            (common && common->errorCase() == CommonError::maxDevices) ||
            (dynamic_cast<const HttpError*>(e.get()) && e->underlying() && e->underlying()->code() == -999));
    }
    auto slowError = slow.get();
    // Fatal, because the lines below dereference the error and its underlying one.
    ASSERT_TRUE(slowError);
    ASSERT_TRUE(slowError->underlying());
    EXPECT_EQ(slowError->underlying()->code(), -999);
    EXPECT_FALSE(Injected<TokenManagerKey>()->loadToken());
    std::lock_guard lock(center->mutex);
    // Several of the three requests may meet the refusal, yet the change of login state is
    // announced once.
    EXPECT_EQ(center->posted,
              std::vector<std::string>{ServiceRegistry::shared().get<AppEnvironmentKey>()->appIdentifier() +
                                       ".authStatusDidChange"});
}

TEST_F(RequestClientTest, TooManyRequestsIsRetriedAfter1248SecondsThenFails) {
    auto errors = concurrently(1, "/busy");
    EXPECT_EQ(status(errors[0]), 429);
    // One first send and four retries. The fifth 429 is handed to the caller.
    EXPECT_EQ(state.hits429.load(), 5);
    std::lock_guard lock(mutex);
    EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8}));
}

TEST_F(RequestClientTest, TheBearerGoesOnlyToTheAPIOriginOverTLS) {
    struct Case {
        const char* name;
        std::string url;
        bool bearer;
    };
    const Case cases[] = {
        {"API path", url("/config"), true},
        {"token endpoint", url("/oauth/token"), false},
        {"token endpoint with a query", url("/oauth/token?x=1"), true},
        {"token endpoint with a slash", url("/oauth/token/"), true},
        {"another host", "https://example.org/home/rest/config", false},
        {"plain http", "http" + url("/config").substr(5), false},
        // The API's scheme, host and port, then something other than the end of the authority.
        {"the API's authority as user information", server->base() + "@example.org/home/rest/config", false},
        {"a longer port", server->base() + "1/home/rest/config", false},
        {"more after the port", server->base() + ".example.org/home/rest/config", false},
        {"the API's origin with a query", server->base() + "?x=1", true},
    };
    // Every kind of machine has a device id: systemd's machine id, or on a minimal system
    // without one, D-Bus's.
    std::ofstream(folder.path() / "etc-machine-id") << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(folder.path() / "dbus-machine-id") << "fedcba9876543210fedcba9876543210\n";
    // Never created, so each machine below has exactly one readable id file, once in first place
    // and once in second.
    const auto missing = folder.path() / "missing";
    struct Machine {
        const char* name;
        std::vector<std::filesystem::path> machineIdFiles;
    };
    const Machine machines[] = {
        {"systemd's machine id", {folder.path() / "etc-machine-id", missing}},
        {"only D-Bus's machine id", {missing, folder.path() / "dbus-machine-id"}},
    };
    for (const auto& machine : machines) {
        SCOPED_TRACE(machine.name);
        platform::http::HostInfo::setMachineIdFilesForTesting(machine.machineIdFiles);
        // A fresh interceptor: each keeps the device id it worked out first.
        auto interceptor = std::make_shared<AuthenticationRequestInterceptor>();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            platform::http::URLRequest r(c.url);
            // Only adapts the request and sends nothing, so the foreign hosts in the cases are
            // never contacted.
            interceptor->adapt(r, mainSession().session());
            EXPECT_EQ(r.headers.contains("Authorization"), c.bearer);
            EXPECT_TRUE(r.headers.value("User-Agent")->starts_with("Nemblor/"));
            EXPECT_NE(r.headers.value("User-Agent")->find("(Linux;"), std::string::npos);
            auto device = *r.headers.value("X-DeviceId");
            // The device id begins with 32 characters, the length of a machine id in hexadecimal,
            // followed by a semicolon at index 32.
            EXPECT_EQ(device.find(';'), 32u);
        }
    }
    // The setting belongs to the process, not to the fixture, so the test takes it back itself.
    platform::http::HostInfo::setMachineIdFilesForTesting(std::nullopt);
}

TEST_F(RequestClientTest, UploadsAreValidatedAndCarryTheAttachmentHeaders) {
    // The process id in the name keeps test processes running in parallel from sharing the file.
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("upload-" + std::to_string(getpid()));
    std::ofstream(file) << "contents";
    auto body = NetworkManager::uploadRequest(url("/item/9/file"), file, "été 1.jpg",
                                              platform::foundation::dateFromUnixSeconds(1704164645));
    EXPECT_EQ(body, R"({"id":5})");
    {
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.lastUpload, "contents");
        auto header = [](const char* name) {
            // A missing header becomes an empty string, so the comparison fails with a message
            // instead of dereferencing the end iterator.
            auto it = state.lastHeaders.find(name);
            return it == state.lastHeaders.end() ? std::string() : it->second;
        };
        EXPECT_TRUE(header("Content-Disposition").starts_with("attachment; filename="));
        // 1704164645 seconds is midnight of 2 January 2024 UTC plus 11045 seconds, which is 3
        // hours, 4 minutes and 5 seconds.
        EXPECT_EQ(header("X-Modification-Date"), "2024-01-02T03:04:05Z");
        EXPECT_EQ(header("Authorization"), "Bearer old");
    }
    // A refused upload is an error, never a created item.
    try {
        NetworkManager::uploadRequest(url("/item/500/file"), file, "a", std::nullopt);
        ADD_FAILURE() << "a 500 passed as success";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.responseCode(), 500);
    }
    std::filesystem::remove(file);
}

TEST_F(RequestClientTest, UploadsGoOnWhateverTheProgressHookOfARequestBeforeThemDoes) {
    // More than the connection's buffers take in: the upload is still sending when the request
    // below holds it back.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("held-upload-" + std::to_string(getpid()));
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, 'x');
        // 48 blocks of 1 MiB, about 50 million bytes.
        for (int i = 0; i < 48; ++i) out << block;
    }
    auto upload = std::async(std::launch::async, [&] {
        return NetworkManager::uploadRequest(url("/item/77/file"), file, "large.bin", std::nullopt);
    });
    // Whatever happens below, the service takes the upload in the end.
    struct Release {
        void operator()() const {
            {
                std::lock_guard lock(state.mutex);
                state.uploadReleased = true;
            }
            state.arrived.notify_all();
        }
        ~Release() { (*this)(); }
    } release;
    {
        std::unique_lock lock(state.mutex);
        // From here on the upload is known to be in progress, held by the server.
        ASSERT_TRUE(state.arrived.wait_for(lock, std::chrono::seconds(60), [] { return state.uploadHeld; }));
    }

    // The exception thrown by the hook has to come out of performRequest() unchanged, while the
    // upload on the other thread carries on.
    EXPECT_THROW(NetworkManager::performRequest(
                     preparedRequest(url("/coded?status=200"), "GET", "application/json"),
                     [](const auto&) { throw std::runtime_error("the progress hook fails"); }),
                 std::runtime_error);

    // Called now so that the upload can finish. The destructor repeats the call, which only sets
    // the same flag again.
    release();
    if (upload.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        EXPECT_EQ(upload.get(), R"({"id":77})");
    } else {
        ADD_FAILURE() << "the upload stayed suspended";
        // Ends the stuck upload, so that the wait below returns and the test can finish with its
        // failure.
        cancelAllSessionTasks();
        upload.wait();
    }
    std::filesystem::remove(file);
}

TEST_F(RequestClientTest, DeleteAndTokenRequestsSendTheirBodies) {
    NetworkManager::deleteItem("7");
    {
        std::lock_guard lock(state.mutex);
        // The item ids go out as a JSON array of strings, even for a single item.
        EXPECT_EQ(state.lastUpload, R"(["7"])");
    }
    EXPECT_THROW(NetworkManager::deleteItem(platform::fileprovider::kTrashContainerItemIdentifier),
                 CommonError);

    auto token = NetworkManager::authorizeOAuth("c0de", "st&te");
    EXPECT_EQ(token.accessToken, "new");
    EXPECT_EQ(token.expiresIn, 3600);
    std::lock_guard lock(state.mutex);
    auto env = ServiceRegistry::shared().get<AppEnvironmentKey>();
    // The fields are in alphabetical order. The ampersand inside the state becomes %26, so that it
    // does not start a new field, and the colon of the callback address becomes %3A while its
    // slashes stay.
    std::string expected =
        "client_id=" + env->consumerKey() + "&client_secret=" + env->consumerSecret() +
        "&code=c0de&grant_type=authorization_code&redirect_uri=" + env->callbackURLScheme() + "%3A//" +
        env->loginCallbackPath() + "&scope=full&state=st%26te";
    EXPECT_EQ(state.lastUpload, expected);
    // A single header, and it is the Basic one: the stored bearer is not added beside it.
    EXPECT_EQ(state.lastHeaders.count("Authorization"), 1u);
    EXPECT_TRUE(state.lastHeaders.find("Authorization")->second.starts_with("Basic "));
}

TEST_F(RequestClientTest, NoValueRequestsAcceptAnEmpty200Only) {
    // No body is replaced here, so the validation route answers 200 with an empty body.
    EXPECT_NO_THROW(NetworkManager::authenticate());
}

TEST_F(RequestClientTest, LookupConfirmsTheParentOfAFileWithAHigherParentId) {
    // The parent id 500 is higher than 120, so the parent is looked up too. It is a folder, and
    // the item is accepted.
    EXPECT_EQ(NetworkManager::lookupItem("120").itemId, 120);
    // The parent 600 is also higher than the item's id, but the service describes it as a file, so
    // the lookup fails.
    EXPECT_THROW(NetworkManager::lookupItem("121"), platform::foundation::Error);
    EXPECT_EQ(NetworkManager::lookupItem("500").itemId, 500);  // a folder: no parent request
}

TEST_F(RequestClientTest, AMoveAnswered500CountsOnlyWhenTheItemIsInTheDestination) {
    // The service answers 500 to the move, but its information on item 7 gives parent 9, which is
    // the destination, so the move counts as done.
    EXPECT_EQ(NetworkManager::moveItem("7", "9").parentId, 9);
    try {
        // The same answer with destination 8: the item is still under 9, and the original 500
        // reaches the caller.
        NetworkManager::moveItem("7", "8");
        ADD_FAILURE() << "a failed move passed";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.responseCode(), 500);
    }
}

TEST_F(RequestClientTest, FindItemSendsComposedTextAndMatchesCanonically) {
    // Searches with the decomposed spelling, e followed by the combining accent U+0301.
    auto found = NetworkManager::findItem("e\u0301 & b", "9");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->itemId, 4);  // the same name composed, under the right parent
    std::lock_guard lock(state.mutex);
    // The accented letter is sent composed, as C3 A9 in UTF-8. The space becomes %20 and the
    // ampersand %26, so that it does not end the parameter.
    EXPECT_EQ(state.lastUpload, "/home/rest/item/search?q=%C3%A9%20%26%20b");
}

}  // namespace
