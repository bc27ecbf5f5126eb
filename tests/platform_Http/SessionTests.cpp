// The transfer layer against a real HTTPS server: validation, TLS, redirects, files, idle
// timeouts, cancellation, retries and monitors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "Foundation/URLError.h"
#include "Http/HttpError.h"
#include "Http/Session.h"
#include "Sha1Of.h"
#include "TlsTestServer.h"

using namespace platform::http;
namespace urlerror = platform::foundation::urlerror;
namespace fs = std::filesystem;
using platform::http::testing::sha1Of;

namespace {

// Drives a Session against an HTTPS server inside the test process and checks both ends of each
// exchange. SetUp gives the server its routes, and its handlers record in the fixture what reached
// them: ports, bodies, headers, the number held at once. A request goes out either with a
// completion, through wait(), or as a blocking perform(); capture() then turns the finished
// Request into an Outcome that can be examined after the Request is gone. The handlers run beside
// the test's thread, so the counters tests read while requests are under way are kept under
// busyMutex.
struct Outcome {
    std::optional<HTTPURLResponse> response;
    std::string data;
    std::optional<fs::path> file;
    std::shared_ptr<const platform::foundation::Error> error;
    unsigned retries = 0;
    std::vector<std::byte> fileSHA1;
};

// The initialisers match Outcome's fields by position, so a field added or moved there has to be
// added or moved here too.
Outcome capture(const Request& r) {
    return {r.response(), r.data(), r.fileURL(), r.error(), r.retryCount(), r.fileSHA1()};
}

// Turns an asynchronous request into a blocking one: `start` is handed the completion to pass on,
// and the future holds the test until that completion runs. A request that never finishes
// therefore hangs its test.
template <class Start>
Outcome wait(Start start) {
    std::promise<Outcome> promise;
    // The promise lives in this frame and can be set once. A completion called twice would throw
    // std::future_error or reach a promise already gone, so one call per request is a precondition
    // here.
    start([&](const Request& r) { promise.set_value(capture(r)); });
    return promise.get_future().get();
}

// Null both when there was no error and when the error is of another type. The pointer is borrowed
// from the Outcome, so it must not be used after that Outcome ends.
const HttpError* httpError(const Outcome& o) {
    return dynamic_cast<const HttpError*>(o.error.get());
}

// Gives the code underneath a sessionTaskFailed error and 0 for anything else. An
// explicitlyCancelled request thus gives 0, which is why tests of that ending compare the kind
// instead.
std::int64_t urlCode(const Outcome& o) {
    auto* e = httpError(o);
    if (!e || e->kind() != HttpError::Kind::sessionTaskFailed || !e->underlyingError()) return 0;
    return e->underlyingError()->code();
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The string gets the file's full size first and is then filled in one read. A missing file
    // makes file_size throw, which fails the test instead of passing for an empty file.
    std::string contents(fs::file_size(p), '\0');
    in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    return contents;
}

// How many descriptors of this process are open on `file`.
std::size_t descriptorsOn(const fs::path& file) {
    struct stat target {};
    // Without a file at the path there is no inode to compare, so the count is 0. A test that
    // wants the count to mean something must call this before it removes the file.
    if (::stat(file.c_str(), &target) != 0) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat open {};
        // stat follows the /proc link to the open file itself, and device and inode together
        // identify it, so a descriptor is found whatever path it was opened by.
        if (::stat(entry.path().c_str(), &open) == 0 && open.st_dev == target.st_dev &&
            open.st_ino == target.st_ino)
            ++count;
    }
    return count;
}

// The highest descriptor number open in this process.
int highestDescriptor() {
    // The directory iteration has a descriptor of its own, which is listed too. The result can
    // therefore be that number, which makes it an upper bound for the descriptors open before the
    // call.
    int highest = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
}

// A file of 40 MiB whose every byte tells its position apart from its neighbours', so a lost,
// doubled or reordered piece shows.
const std::string& largeFile() {
    // Built at the first call and kept until the process ends. Initialisation of a local static is
    // thread-safe, so server handlers and tests may ask for it at once, and pointers into it stay
    // valid while a response is being sent.
    static const std::string file = [] {
        std::string bytes(40u << 20, '\0');
        // Neighbours differ by 131: byte 1 is 131, byte 2 is 262 & 255 = 6. Alone, that term would
        // repeat every 256 bytes and hide a lost 64 KiB piece; i / 4093 grows by 16 or 17 over
        // such a piece, so the bytes after it no longer match.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
        return bytes;
    }();
    return file;
}

// GoogleTest makes a new fixture for each test, so counters, ports and server start afresh and no
// test sees another's connections.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.server();
        // The tests counting connections see a new one whenever the server closes an idle one;
        // on a loaded machine a pooled connection can sit idle past the default 5 s.
        s.set_keep_alive_timeout(60);
        s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ok":true})", "application/json");
        });
        // A client port belongs to one TCP connection, so the size of `ports` is the number of
        // connections used. This handler takes no lock, unlike "/busy", so it is meant for
        // requests sent one after another.
        s.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
            ports.insert(req.remote_port);
            res.set_content("1", "application/json");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_header("x-error-code", "00217");
            res.set_content("{}", "application/json");
        });
        // The target would answer 200 with JSON, so a client that followed the redirect would
        // succeed; a failure with 302 shows that it did not.
        s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/json");
        });
        s.Get("/text",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
        // Keeps the last body received. It stays empty until a request arrives, which lets a test
        // show that nothing was sent.
        s.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
            uploaded = req.body;
            res.set_content(R"({"id":1})", "application/json");
        });
        // Ignores the body and gives the same answer as "/json", so a test mixing both routes can
        // compare their data with one string.
        s.Post("/echo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ok":true})", "application/json");
        });
        s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("new contents", "application/octet-stream");
        });
        // The large file; "/cut" announces it but breaks off halfway.
        for (const char* path : {"/large", "/cut"})
            s.Get(path, [path](const httplib::Request&, httplib::Response& res) {
                const bool cut = std::string_view(path) == "/cut";
                // Giving the size up front announces all 40 MiB to the client, so it can tell a
                // body that ends early from a complete one.
                res.set_content_provider(largeFile().size(), "application/octet-stream",
                                         [cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                             // Returning false makes the server drop the
                                             // connection. In pieces of 64 KiB that comes after
                                             // 320 writes, at 20 MiB of the 40 announced.
                                             if (cut && offset >= largeFile().size() / 2) return false;
                                             // Writes at most 64 KiB a call; the server calls
                                             // again with the advanced offset until the announced
                                             // length is reached.
                                             return sink.write(largeFile().data() + offset,
                                                               std::min<size_t>(length, 1 << 16));
                                         });
            });
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            {
                // Counted before the sleep, so a test can wait until its request is truly in
                // flight. The lock ends with this block; held through the sleep, it would keep
                // that test from looking at the counter.
                std::lock_guard lock(busyMutex);
                ++stalls;
            }
            met.notify_all();
            // Longer than the 2 s idle limit and the 2 s a cancelled call is given, so an answer
            // can't arrive in time to hide a failure of either.
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            res.set_content("late", "text/plain");
        });
        s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                // A byte every 300 ms: over three times the idle limit's 1 byte a second, so a
                // loaded machine stretching the server's pauses cannot turn it into a stall.
                if (offset >= 12) {
                    // Ends the chunked body after 12 bytes, which at 300 ms each take about 3.6 s
                    // in all.
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sink.write("x", 1);
                return true;
            });
        });
        s.Get("/busy", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(busyMutex);
            ports.insert(req.remote_port);
            // The increment comes first, so the peak includes this request. The peak is never
            // lowered, which keeps the condition below true once met: later requests pass without
            // waiting for company.
            maxInFlight = std::max(maxInFlight, ++inFlight);
            met.notify_all();
            // Held until `busyTarget` requests have been here at once, however slowly the
            // connections open.
            met.wait_for(lock, std::chrono::seconds(5), [this] { return maxInFlight >= busyTarget; });
            // The wait gives the lock up while it sleeps, letting other requests in, and holds it
            // again on return, so this change is guarded too. After 5 s it gives up, and too few
            // connections show as a wrong peak, not as a hang.
            --inFlight;
            res.set_content("1", "application/json");
        });
        // The header is noted before the answer is chosen, so failed sends are recorded as well.
        // Sends 1 and 2 get 503 and the third gets 200.
        s.Get("/flaky", [this](const httplib::Request& req, httplib::Response& res) {
            seenHeaders.push_back(req.get_header_value("X-Attempt"));
            if (++flaky < 3) {
                res.status = 503;
                return;
            }
            res.set_content("[]", "application/json");
        });
        // Comes after the last route, so no request can meet a half-filled route table.
        server.start();
    }

    // Takes the configuration by value, so the caller's copy stays unchanged, and adds the test
    // server's CA, without which its certificate would be refused.
    std::shared_ptr<Session> session(Session::Configuration c = {}) {
        c.extraCAFile = server.caFile();
        return Session::make(std::move(c));
    }

    URLRequest get(const std::string& path) { return URLRequest{server.base() + path}; }

    // `count` blocking calls of "/busy" at once, each from a thread of its own; every one succeeds.
    void performBusyFromThreads(Session& s, int count) {
        // Keeps the futures until all calls have started. The destructor of a future from
        // std::async waits for its thread, so dropping each one in the loop would run the calls
        // one by one.
        std::vector<std::future<std::shared_ptr<const platform::foundation::Error>>> errors;
        for (int i = 0; i < count; ++i)
            errors.push_back(std::async(std::launch::async, [&] {
                return s.perform(Request::Kind::data, get("/busy"), {})->error();
            }));
        for (auto& error : errors) {
            auto e = error.get();
            // GoogleTest evaluates the streamed message only when the check fails, so the null
            // error of a success is not dereferenced. The same form is used throughout.
            EXPECT_FALSE(e) << e->description();
        }
    }

    std::set<int> ports;
    // Guards what "/busy" and "/stall" share with the tests: inFlight, maxInFlight, busyTarget and
    // stalls, and `ports` where "/busy" writes it. `met` is the condition that goes with it.
    std::mutex busyMutex;
    std::condition_variable met;
    int inFlight = 0, maxInFlight = 0;
    int busyTarget = 3;  // the requests "/busy" waits to see at once
    int stalls = 0;      // requests that reached /stall
    std::string uploaded;
    std::atomic<int> flaky{0};
    std::vector<std::string> seenHeaders;
    // Last, so it stops (and its handlers, which use the members above, end) before they go.
    TlsTestServer server;
};

// Each request has finished before the next is made, so the connection is idle whenever it is
// wanted again.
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
        // Shared with the completion, which runs after this turn of the loop has ended and would
        // outlive a local promise.
        auto promise = std::make_shared<std::promise<Outcome>>();
        outcomes.push_back(promise->get_future());
        s->request(get("/busy"), [promise](const Request& r) { promise->set_value(capture(r)); });
    }
    for (auto& outcome : outcomes) {
        auto o = outcome.get();
        EXPECT_FALSE(o.error) << o.error->description();
    }
    std::lock_guard lock(busyMutex);
    // Exactly 3 shows both halves: fewer would mean that connections were left unused, more that
    // the limit was passed. The other four of the seven requests wait for a connection to come
    // free.
    EXPECT_EQ(maxInFlight, 3);
    EXPECT_LE(ports.size(), 3u);
}

TEST_F(SessionTest, ValidatesStatusAcceptAndRedirects) {
    auto s = session();
    struct Case {
        const char* name;
        std::string path;
        std::string accept;
        // Set only where the failure carries a status. The media type case fails on a 200 answer,
        // so it has no failed status to compare.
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
    // The server sent the name in lower case, so this also shows that headers are looked up
    // without regard to case.
    EXPECT_EQ(o.response->headers.value("X-Error-Code"), "00217");
}

TEST_F(SessionTest, RefusesAnUntrustedCertificate) {
    auto s = Session::make({});  // the test CA is not trusted
    auto o = wait([&](auto done) { s->request(get("/json"), done); });
    // The session is made without the fixture's session(), which would add the CA. "/json"
    // succeeds otherwise, so the certificate is the one thing left to fail.
    EXPECT_EQ(urlCode(o), urlerror::kServerCertificateUntrusted);
}

TEST_F(SessionTest, RefusesATextThatIsNoURL) {
    auto s = session();
    // The space makes the text invalid as a URL. The failure arrives through the completion like
    // any other, with the kind `other` and not as a failed task with a URL error code.
    auto o = wait([&](auto done) { s->request(URLRequest{server.base() + "/item/4 2"}, done); });
    ASSERT_TRUE(httpError(o));
    EXPECT_EQ(httpError(o)->kind(), HttpError::Kind::other);
}

TEST_F(SessionTest, UploadsAFileAndReportsProgress) {
    auto s = session();
    fs::path file = server.dir() / "up.bin";
    std::string contents(300000, 'a');
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // the upload opens it.
    std::ofstream(file, std::ios::binary) << contents;
    URLRequest r = get("/upload");
    r.method = "POST";
    std::shared_ptr<Request> request;
    // Keeps the Request itself, because an Outcome has no progress. The assignment happens on this
    // thread inside wait(), before it blocks, so `request` is set even if the completion runs
    // first.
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
    // The digest of the bytes written comes with the file, taken as they arrived.
    EXPECT_EQ(ok.fileSHA1, sha1Of("new contents"));

    // The folder "no" doesn't exist, and the download fails instead of creating it. The count
    // below then shows that the attempt left no temporary file either.
    auto noFolder = wait([&](auto done) { s->download(get("/file"), server.dir() / "no" / "f", done); });
    EXPECT_TRUE(noFolder.error);
    EXPECT_FALSE(noFolder.file);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(server.dir())) ++entries;
    EXPECT_EQ(entries, 3u);  // cert, key, dest: no temporary file left behind
}

TEST_F(SessionTest, ALargeDownloadArrivesWholeAndABrokenOneLeavesNothing) {
    auto s = session();
    fs::path dest = server.dir() / "large.bin";
    auto ok = wait([&](auto done) { s->download(get("/large"), dest, done); });
    ASSERT_FALSE(ok.error) << ok.error->description();
    EXPECT_EQ(ok.file, dest);
    const auto contents = slurp(dest);
    ASSERT_EQ(contents.size(), largeFile().size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 40 MiB strings on a mismatch.
    EXPECT_TRUE(contents == largeFile());
    EXPECT_TRUE(ok.fileSHA1 == sha1Of(largeFile()));

    // The good copy has to go first: otherwise it would be counted below and hide whether the
    // broken download left a file.
    fs::remove(dest);
    auto broken = wait([&](auto done) { s->download(get("/cut"), dest, done); });
    EXPECT_TRUE(broken.error);
    EXPECT_FALSE(broken.file);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(server.dir())) ++entries;
    EXPECT_EQ(entries, 2u);  // cert and key: neither the file nor a temporary one
}

// The digest of a download is taken inside libcurl's write callback, and taking it can fail (no
// memory, no thread to start its task on). An exception crossing libcurl's C frames ends the
// process; the download must fail instead, leave nothing behind, and the session go on working.
TEST_F(SessionTest, ADownloadWhoseDigestCannotBeTakenFailsAndLeavesNothing) {
    Session::Configuration configuration;
    // Stands in for a runner that can't start a thread. The task is dropped unrun, so the digest
    // can't be finished beside the transfer.
    configuration.startDigestTask = [](std::function<void(std::stop_token)>) {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread to hash beside the transfer");
    };
    auto s = session(std::move(configuration));
    const fs::path dest = server.dir() / "large.bin";
    struct Case {
        const char* name;
        std::function<Outcome()> download;
    };
    const Case cases[] = {
        {"on the session's lane",
         [&] { return wait([&](auto done) { s->download(get("/large"), dest, done); }); }},
        {"driven by the caller's thread",
         [&] { return capture(*s->perform(Request::Kind::download, get("/large"), dest)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failed = c.download();
        ASSERT_TRUE(failed.error);
        // A digest that can't be taken is reported as a failure to write the file, since both
        // happen while the received bytes are being handled.
        EXPECT_EQ(urlCode(failed), urlerror::kCannotWriteToFile) << failed.error->description();
        EXPECT_FALSE(failed.file);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(server.dir())) ++entries;
        EXPECT_EQ(entries, 2u);  // cert and key: neither the file nor a temporary one
    }
    // A body short enough to be hashed at its end needs no task.
    auto ok = wait([&](auto done) { s->download(get("/file"), dest, done); });
    ASSERT_FALSE(ok.error) << ok.error->description();
    EXPECT_EQ(ok.fileSHA1, sha1Of("new contents"));
}

// A large download's file is synced to disk beside its transfer, on a task started inside
// libcurl's write callback, and starting it can fail (no thread to be had). An exception crossing
// libcurl's C frames ends the process; the download must go on without that sync instead, keep no
// copy of its descriptor, and try again at its next piece. A start may also throw after queuing
// the task: run late, that task must leave alone the number its descriptor had, which another
// file may hold by then.
TEST_F(SessionTest, ADownloadWhoseSyncCannotStartArrivesWholeAndKeepsNoDescriptor) {
    // The hook below captures these by reference. They are declared before the session, so they
    // are destroyed after it and a late call still finds them.
    std::mutex mutex;
    std::size_t starts = 0;
    int highestAtStart = -1;
    bool queueBeforeThrowing = false;
    std::vector<std::function<void(std::stop_token)>> queued;
    Session::Configuration configuration;
    configuration.startSyncTask = [&](std::function<void(std::stop_token)> body) {
        std::lock_guard lock(mutex);
        ++starts;
        // Taken while the download holds its descriptors for the sync, so the number reaches at
        // least as high as theirs. The loop that fills free numbers later stops by it.
        highestAtStart = std::max(highestAtStart, highestDescriptor());
        // Must come before the throw: otherwise the body would end with this call and there would
        // be no task left to run late.
        if (queueBeforeThrowing) queued.push_back(std::move(body));
        throw std::system_error(EAGAIN, std::generic_category(), "no thread to sync beside the transfer");
    };
    auto s = session(std::move(configuration));
    const fs::path dest = server.dir() / "large.bin";
    struct Case {
        const char* name;
        bool queueBeforeThrowing;
        std::function<Outcome()> download;
    };
    const Case cases[] = {
        {"on the session's lane", false,
         [&] { return wait([&](auto done) { s->download(get("/large"), dest, done); }); }},
        {"driven by the caller's thread", false,
         [&] { return capture(*s->perform(Request::Kind::download, get("/large"), dest)); }},
        {"the task queued before its start failed", true,
         [&] { return wait([&](auto done) { s->download(get("/large"), dest, done); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            starts = 0;
            highestAtStart = -1;
            queueBeforeThrowing = c.queueBeforeThrowing;
            queued.clear();
        }
        const auto ok = c.download();
        ASSERT_FALSE(ok.error) << ok.error->description();
        EXPECT_TRUE(slurp(dest) == largeFile());
        EXPECT_TRUE(ok.fileSHA1 == sha1Of(largeFile()));
        std::lock_guard lock(mutex);
        // The next piece tries again: a start that failed is not taken for a sync still running.
        EXPECT_GE(starts, 2u);
        // Checked while the file still exists, since descriptorsOn() gives 0 for a path that is
        // gone, whatever is open.
        EXPECT_EQ(descriptorsOn(dest), 0u);
        // Every number free up to the highest open at a start (the copies' numbers among them)
        // goes to another file, then the late tasks run: each of those files stays open.
        std::vector<int> held;
        // open() returns the lowest free number, so repeating it fills the gaps in order. With 0
        // to 5 and 9 open and a highest of 9, it yields 6, 7, 8 and then 10, where the loop stops.
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            held.push_back(fd);
            if (fd >= highestAtStart) break;
        }
        // Only the last case has queued anything. If a late body closed the number it remembers,
        // it would now close one of the files in `held`.
        for (auto& body : queued) body(std::stop_token{});
        for (int fd : held) {
            // F_GETFD changes nothing and returns -1 for a number that isn't open, so it tells
            // whether the descriptor survived.
            EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " closed by a late sync";
            ::close(fd);
        }
        fs::remove(dest);
    }
}

TEST_F(SessionTest, IdleTimeoutSparesASlowButMovingTransfer) {
    Session::Configuration c;
    // The limit is on silence, not on total time: "/stall" sends nothing for 3.5 s and must fail,
    // while "/trickle" takes longer still but is never quiet for 2 s.
    c.timeoutInterval = 2;
    auto s = session(c);
    auto stalled = wait([&](auto done) { s->request(get("/stall"), done); });
    EXPECT_EQ(urlCode(stalled), urlerror::kTimedOut);
    auto moving = wait([&](auto done) { s->request(get("/trickle"), done); });  // ~3.6 s in all
    ASSERT_FALSE(moving.error) << moving.error->description();
    EXPECT_EQ(moving.data, std::string(12, 'x'));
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
    // The second call must have no effect of its own. If it finished the request again, the
    // promise would be set twice and `calls` would pass 1.
    r->cancel();
    r->cancel();
    auto o = explicitDone.get_future().get();
    ASSERT_TRUE(httpError(o));
    EXPECT_EQ(httpError(o)->kind(), HttpError::Kind::explicitlyCancelled);

    std::promise<Outcome> taskDone;
    s->request(get("/stall"), [&](const Request& req) { taskDone.set_value(capture(req)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->cancelAllTasks();
    // Cancelling through the session ends a request as a failed task with kCancelled, whereas the
    // request's own cancel() gives the kind explicitlyCancelled.
    EXPECT_EQ(urlCode(taskDone.get_future().get()), urlerror::kCancelled);
    EXPECT_TRUE(s->tasks().dataTasks.empty());
    // Read last, so a wrong second completion of the first request has had the whole second half
    // in which to show up.
    EXPECT_EQ(calls.load(), 1);
}

// The thread each request finished on.
struct ThreadMonitor final : EventMonitor {
    std::mutex mutex;
    std::vector<std::thread::id> finishedOn;
    void requestDidFinish(const Request&) override {
        std::lock_guard lock(mutex);
        finishedOn.push_back(std::this_thread::get_id());
    }
};

TEST_F(SessionTest, BlockingCallsRunOnTheCallersThreadOverOneKeptAliveConnection) {
    auto monitor = std::make_shared<ThreadMonitor>();
    Session::Configuration c;
    c.eventMonitors = {monitor};
    auto s = session(c);
    for (int i = 0; i < 4; ++i) {
        auto r = s->perform(Request::Kind::data, get("/port"), {});
        ASSERT_FALSE(r->error()) << r->error()->description();
        EXPECT_EQ(r->data(), "1");
    }
    EXPECT_EQ(ports.size(), 1u);
    std::lock_guard lock(monitor->mutex);
    // Four entries, each this thread's id: the monitor was told of every finish, and told before
    // the test read the list, on the thread that made the call.
    EXPECT_EQ(monitor->finishedOn, std::vector<std::thread::id>(4, std::this_thread::get_id()));
}

TEST_F(SessionTest, BlockingCallsFromMoreThreadsThanConnectionsShareTheHostConnections) {
    Session::Configuration c;
    c.maxConnectionsPerHost = 3;
    auto s = session(c);
    performBusyFromThreads(*s, 7);
    std::lock_guard lock(busyMutex);
    EXPECT_EQ(maxInFlight, 3);
    EXPECT_LE(ports.size(), 3u);
}

TEST_F(SessionTest, ByDefaultTheSyncHostsEightTransfersAtATimeEachHaveAConnection) {
    {
        // Eight must meet before "/busy" lets them go. Left at 3, the first requests could leave
        // early and the peak might never reach 8.
        std::lock_guard lock(busyMutex);
        busyTarget = 8;
    }
    auto s = session();
    // The sync host's downloads and creations: eight threads, each in a blocking call.
    performBusyFromThreads(*s, 8);
    std::lock_guard lock(busyMutex);
    EXPECT_EQ(maxInFlight, 8);
}

TEST_F(SessionTest, ABlockingCallInFlightEndsAtItsCancellation) {
    struct Case {
        const char* name;
        bool cancelAll;  // else the caller's stop token
    };
    for (const Case& c : {Case{"cancel all", true}, Case{"stop token", false}}) {
        SCOPED_TRACE(c.name);
        auto s = session();
        std::stop_source stop;
        int before;
        {
            std::lock_guard lock(busyMutex);
            // The server counts on from one case to the next, so the wait below needs the number
            // from before this call to recognise its own request.
            before = stalls;
        }
        auto call = std::async(std::launch::async, [&] {
            return capture(*s->perform(Request::Kind::data, get("/stall"), {}, {}, stop.get_token()));
        });
        {
            std::unique_lock lock(busyMutex);
            // Makes sure the request has reached the server, so the cancellation meets a transfer
            // waiting for its answer and not one yet to start.
            met.wait(lock, [&] { return stalls > before; });
        }
        if (c.cancelAll)
            s->cancelAllTasks();
        else
            stop.request_stop();
        // Well before the server's 3.5 s answer.
        ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        auto o = call.get();
        if (c.cancelAll) {
            EXPECT_EQ(urlCode(o), urlerror::kCancelled);
        } else {
            ASSERT_TRUE(httpError(o));
            // The caller's stop token ends the request in the same way as its own cancel(), unlike
            // cancelAllTasks().
            EXPECT_EQ(httpError(o)->kind(), HttpError::Kind::explicitlyCancelled);
        }
        EXPECT_TRUE(s->tasks().dataTasks.empty());
    }
}

// Cancellations aimed at the moment answers arrive, on asynchronous and blocking requests alike:
// each request finishes once, and the outcome its completion saw is the one it keeps.
TEST_F(SessionTest, CancelsRacingCompletionsNeverChangeADeliveredOutcome) {
    auto s = session();
    constexpr int kRounds = 20, kPerRound = 12;
    // `request` is read by the reader thread while others set it, hence std::atomic_store and
    // std::atomic_load on it. The other fields are written by record() and read by the test after
    // it has seen all records.
    struct Slot {
        std::atomic<int> calls{0};
        std::shared_ptr<const platform::foundation::Error> delivered;
        std::string data;
        std::shared_ptr<Request> request;
    };
    // Accepts both forms a cancellation can take. cancelAllTasks() reaches every request under
    // way, so a slot may end in the form that another slot's thread caused.
    auto isCancellation = [](const std::shared_ptr<const platform::foundation::Error>& e) {
        auto* h = dynamic_cast<const HttpError*>(e.get());
        if (!h) return false;
        if (h->kind() == HttpError::Kind::explicitlyCancelled) return true;
        return h->kind() == HttpError::Kind::sessionTaskFailed && h->underlyingError() &&
               h->underlyingError()->code() == urlerror::kCancelled;
    };
    // Cancels once the answer's first bytes are in, or at once for every third request.
    auto cancelNearTheEnd = [](int i, const std::shared_ptr<Request>& r,
                               const std::function<void()>& cancel) {
        // Slots 0, 3, 6 and 9 cancel at once. The rest spin until the first byte has arrived; the
        // isFinished() check ends the spin for a request that finished without any, perhaps
        // cancelled by another slot.
        if (i % 3 != 0)
            while (!r->isFinished() && r->downloadProgress()->completedUnitCount() == 0)
                std::this_thread::yield();
        cancel();
    };
    // A large body makes every read of a request's current form hold its lock a while, so
    // cancellations and finishes meet there instead of slipping past each other.
    URLRequest echo = get("/echo");
    echo.method = "POST";
    echo.body = std::string(256 * 1024, 'x');
    for (int round = 0; round < kRounds; ++round) {
        // Sized once and never grown: an atomic member makes Slot immovable, and the threads and
        // completions hold references to the elements.
        std::vector<Slot> slots(kPerRound);
        std::atomic<bool> reading{true};
        std::mutex mutex;
        std::condition_variable recorded;
        int records = 0;
        auto record = [&](Slot& slot, const Request& r) {
            // The slot is filled before the count goes up under the mutex, so a thread that sees
            // the full count under that mutex also sees what was delivered.
            slot.delivered = r.error();
            slot.data = r.data();
            ++slot.calls;
            std::lock_guard lock(mutex);
            ++records;
            recorded.notify_all();
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < kPerRound; ++i) {
            Slot& slot = slots[i];
            if (i % 2 == 0) {
                std::atomic_store(&slot.request,
                                  s->request(echo, [&record, &slot](const Request& r) { record(slot, r); }));
                // `i` is copied because the loop changes it. `slot` may be captured by reference,
                // as it refers to an element of `slots`, which outlives the thread.
                threads.emplace_back([&, i] {
                    cancelNearTheEnd(i, slot.request, [&] {
                        // Slots 0, 4 and 8 cancel their own request; 2, 6 and 10 cancel the whole
                        // session's. The odd slots make blocking calls and are cancelled by stop
                        // token.
                        if (i % 4 == 0)
                            slot.request->cancel();
                        else
                            s->cancelAllTasks();
                    });
                });
            } else {
                // perform() returns only when the request is over, so the start hook passes the
                // Request out through this promise to the thread that cancels it. Both objects are
                // shared because two threads use them after this turn of the loop.
                auto ready = std::make_shared<std::promise<std::shared_ptr<Request>>>();
                auto stop = std::make_shared<std::stop_source>();
                threads.emplace_back([&, stop, ready] {
                    auto r = s->perform(
                        Request::Kind::data, get("/json"), {},
                        [ready](const std::shared_ptr<Request>& r) { ready->set_value(r); },
                        stop->get_token());
                    // A blocking call has no completion, so its outcome is recorded once perform()
                    // returns; each slot still adds one record.
                    record(slot, *r);
                });
                threads.emplace_back([&, i, stop, ready] {
                    std::atomic_store(&slot.request, ready->get_future().get());
                    cancelNearTheEnd(i, slot.request, [&] { stop->request_stop(); });
                });
            }
        }
        // Keeps reading the current form of each request, copying the large body under its lock,
        // until told to stop. Slots not yet set are null and skipped.
        std::thread reader([&] {
            while (reading)
                for (auto& slot : slots)
                    if (auto r = std::atomic_load(&slot.request)) r->request();
        });
        for (auto& t : threads) t.join();
        // The reader runs until this flag falls, so it must be cleared before the join, and after
        // the other joins, so that reading goes on through all the cancellations.
        reading = false;
        reader.join();
        {
            std::unique_lock lock(mutex);
            // The joined threads have only asked for cancellation; completions of the asynchronous
            // requests may still be on their way, so the records are awaited before any slot is
            // read.
            ASSERT_TRUE(
                recorded.wait_for(lock, std::chrono::seconds(30), [&] { return records == kPerRound; }));
        }
        for (int i = 0; i < kPerRound; ++i) {
            Slot& slot = slots[i];
            SCOPED_TRACE("round " + std::to_string(round) + ", request " + std::to_string(i));
            EXPECT_EQ(slot.calls.load(), 1);
            EXPECT_TRUE(slot.request->isFinished());
            // Compares the pointers: the request must still hold the very error its completion
            // saw, or still none.
            EXPECT_EQ(slot.request->error(), slot.delivered);
            if (slot.delivered)
                EXPECT_TRUE(isCancellation(slot.delivered)) << slot.delivered->description();
            else
                EXPECT_EQ(slot.data, R"({"ok":true})");
        }
    }
    EXPECT_TRUE(s->tasks().dataTasks.empty());
}

// Adapts every send (numbering it) and retries 503 twice after a delay.
struct CountingInterceptor final : RequestInterceptor {
    std::atomic<int> sends{0};
    std::vector<double> delays;
    // Counted up before it is written, so the first send carries "1" and each retry the next
    // number.
    void adapt(URLRequest& r, Session&) override { r.headers.set("X-Attempt", std::to_string(++sends)); }
    void retry(Request& r, Session&, const platform::foundation::Error& e,
               std::function<void(RetryResult)> completion) override {
        auto* h = dynamic_cast<const HttpError*>(&e);
        // retryCount() is 0 after the first failure, giving a delay of 1 s, then 1, giving 2 s; at
        // 2 the request is not retried. Each path calls the completion exactly once.
        if (h && h->responseCode() == 503 && r.retryCount() < 2) {
            delays.push_back(r.retryCount() + 1.0);
            return completion(RetryResult::retryAfter(r.retryCount() + 1.0));
        }
        completion(RetryResult::doNotRetry());
    }
};

// Counts starts and ends separately, so a test can check that each request the monitors saw begin
// was also seen to end.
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
    // Notes the delay the interceptor asked for and waits 1 ms instead, so the test checks 1 s and
    // 2 s without spending them.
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
    // The three sends belong to one request: retries are not announced to monitors as new starts
    // or ends.
    EXPECT_EQ(monitor->resumed.load(), 1);
    EXPECT_EQ(monitor->finished.load(), 1);
}

TEST_F(SessionTest, ARequestWhoseStartHookThrowsEndsUnsentAndTheMonitorsSeeItsEnd) {
    auto monitor = std::make_shared<CountingMonitor>();
    Session::Configuration c;
    c.eventMonitors = {monitor};
    auto s = session(c);
    // The process id in the name keeps test processes running at the same time from sharing the
    // file.
    const fs::path file = fs::path(::testing::TempDir()) / ("hook-upload-" + std::to_string(::getpid()));
    std::ofstream(file) << "contents";
    struct Case {
        const char* name;
        Request::Kind kind;
        const char* path;
        fs::path file;
    };
    const Case cases[] = {
        {"data", Request::Kind::data, "/json", {}},
        {"upload", Request::Kind::upload, "/upload", file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uploaded.clear();
        std::shared_ptr<Request> seen;
        URLRequest request = get(c.path);
        if (c.kind == Request::Kind::upload) request.method = "POST";
        EXPECT_THROW(s->perform(c.kind, request, c.file,
                                [&](const std::shared_ptr<Request>& r) {
                                    // perform() throws and so returns no Request; this copy is the
                                    // way to examine how it ended.
                                    seen = r;
                                    throw std::runtime_error("the hook fails");
                                }),
                     std::runtime_error);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(seen->isFinished());
        EXPECT_TRUE(seen->error());
        const auto tasks = s->tasks();
        EXPECT_TRUE(tasks.dataTasks.empty() && tasks.uploadTasks.empty() && tasks.downloadTasks.empty());
        // The counts grow over both cases and must stay equal: whatever start was announced, its
        // end was too.
        EXPECT_EQ(monitor->finished.load(), monitor->resumed.load());
        EXPECT_TRUE(uploaded.empty()) << "nothing is sent";
    }
    // The session goes on serving.
    EXPECT_FALSE(s->perform(Request::Kind::data, get("/json"), {})->error());
    fs::remove(file);
}

TEST_F(SessionTest, ConnectionRefusedIsCannotConnect) {
    auto s = session();
    // The connection is refused before TLS begins, so this failure has nothing to do with
    // certificates. It relies on nothing listening on port 1.
    auto o = wait([&](auto done) { s->request(URLRequest{"https://127.0.0.1:1/x"}, done); });
    EXPECT_EQ(urlCode(o), urlerror::kCannotConnectToHost);
}

}  // namespace
