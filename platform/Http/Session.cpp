#include "Http/Session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Foundation/FileHandle.h"
#include "Foundation/TaskRunner.h"
#include "Foundation/URLError.h"
#include "Http/BodyDigest.h"
#include "Http/HttpError.h"
#include "Http/ResponseValidation.h"
#include "Http/URL.h"

namespace platform::http {

namespace fs = std::filesystem;
using foundation::Error;
namespace urlerror = foundation::urlerror;

namespace {

std::shared_ptr<const Error> taskError(std::int64_t urlCode, std::string text) {
    return HttpError::sessionTaskFailed(foundation::makeURLError(urlCode, std::move(text))).clone();
}

std::int64_t urlErrorCode(CURLcode code, CURL* easy) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return urlerror::kTimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return urlerror::kCannotFindHost;
        case CURLE_COULDNT_CONNECT: {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            // No route to any network: the machine is offline, not the server down.
            if (osErrno == ENETUNREACH || osErrno == ENETDOWN || osErrno == EHOSTUNREACH)
                return urlerror::kNotConnectedToInternet;
            return urlerror::kCannotConnectToHost;
        }
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return urlerror::kServerCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return urlerror::kSecureConnectionFailed;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return urlerror::kNetworkConnectionLost;
        case CURLE_URL_MALFORMAT:
            return urlerror::kBadURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return urlerror::kUnsupportedURL;
        case CURLE_WRITE_ERROR:
            return urlerror::kCannotWriteToFile;
        case CURLE_TOO_MANY_REDIRECTS:
            return urlerror::kHTTPTooManyRedirects;
        case CURLE_FILESIZE_EXCEEDED:
            return urlerror::kDataLengthExceedsMaximum;
        default:
            return urlerror::kUnknown;
    }
}

// A random (version 4) identifier for logs. Drawn in process: reading the kernel's generator
// file cost every request an open, a read and a close.
std::string newUUID() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t high = random(), low = random();
    high = (high & ~0xF000ULL) | 0x4000ULL;            // version 4
    low = (low & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": written digit by digit, a formatted print per
    // request cost more than the rest of the identifier.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(36, '-');
    std::size_t at = 0;
    auto put = [&](std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) out[at++] = digits[(value >> (4 * i)) & 0xF];
    };
    put(high >> 32, 8);
    ++at;
    put(high >> 16, 4);
    ++at;
    put(high, 4);
    ++at;
    put(low >> 48, 4);
    ++at;
    put(low, 12);
    return out;
}

// An error body kept in memory instead of the download's file is capped: it is only read for
// diagnostics.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// A large download's file is synced to disk while it comes, on another thread, each time this
// much more of it has been written: a caller that syncs the file once it is complete (the host
// does, before recording it) then waits only for the last piece instead of the whole file.
// Smaller files are left to the caller's sync, which covers many of them at once.
constexpr off_t kSyncPiece = 16 << 20;

// Syncs what `file` holds so far to disk on a task started by `startTask`, and clears `syncing`
// when done; the transfer goes on writing meanwhile. A failure, to sync or to start the task, is
// left to the caller's own sync of the complete file, which reports it. Runs inside libcurl's
// write callback, so nothing may escape it.
void syncBeside(const BodyDigest::StartTask& startTask, int file,
                const std::shared_ptr<std::atomic<bool>>& syncing) noexcept {
    const int copy = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        syncing->store(false);
        return;
    }
    // Whoever takes the copy first, the task or the failed start, closes it: a start that throws
    // may already have queued the task, which then runs later and must not close the number
    // again once another file holds it.
    std::shared_ptr<std::atomic<bool>> taken;
    try {
        taken = std::make_shared<std::atomic<bool>>(false);
        auto sync = [copy, syncing, taken](std::stop_token) {
            if (taken->exchange(true)) return;
            ::fdatasync(copy);
            ::close(copy);
            syncing->store(false);
        };
        if (startTask)
            startTask(std::move(sync));
        else
            foundation::TaskRunner::shared().start(foundation::TaskPriority::background, std::move(sync));
    } catch (...) {
        if (!taken || !taken->exchange(true)) {
            ::close(copy);
            syncing->store(false);
        }
    }
}

}  // namespace

// The session's spare libcurl handles. Every send takes one and gives it back when done:
// building and freeing a handle per request (its buffers, its option tables) cost as much as a
// small request's own work. The pool outlives every transfer of its session.
//
// Each thread keeps the last handle it gave back and takes it again first. A blocking call
// takes and gives back on its own thread, so a thread sending one request after another reuses
// one handle, still in its core's cache, instead of one last used on another core: a handle
// with its buffers is tens of kilobytes. A handle belongs to no session once its transfer is
// removed from its lane, so the kept one serves whichever session the thread sends on next.
struct EasyHandlePool {
    static constexpr std::size_t kMaxSpare = 32;
    std::mutex mutex;
    std::vector<CURL*> spare;

    ~EasyHandlePool() {
        for (CURL* easy : spare) curl_easy_cleanup(easy);
    }
    // A handle with every option at its default; nullptr when libcurl cannot make one.
    CURL* take() {
        CURL* easy = std::exchange(threadSpare().easy, nullptr);
        if (!easy) {
            std::lock_guard lock(mutex);
            if (!spare.empty()) {
                easy = spare.back();
                spare.pop_back();
            }
        }
        if (!easy) return curl_easy_init();
        curl_easy_reset(easy);
        return easy;
    }
    void giveBack(CURL* easy) {
        auto& kept = threadSpare();
        if (!kept.easy) {
            kept.easy = easy;
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (spare.size() < kMaxSpare) {
                spare.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

private:
    struct ThreadSpare {
        CURL* easy = nullptr;
        ~ThreadSpare() {
            if (easy) curl_easy_cleanup(easy);
        }
    };
    static ThreadSpare& threadSpare() {
        thread_local ThreadSpare kept;
        return kept;
    }
};

// One send of a request: the libcurl handle and the buffers it writes to. Built on the sending
// thread, then owned by whoever drives its lane.
struct Transfer {
    std::shared_ptr<Request> request;
    SessionLane* lane = nullptr;
    EasyHandlePool* pool = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    URLRequest sent;
    HTTPHeaders responseHeaders;
    std::string body;
    FILE* source = nullptr;
    FILE* sink = nullptr;
    fs::path tempPath;
    bool sinkDecided = false;
    bool sinkIsFile = false;
    bool writeFailed = false;
    bool digestFailed = false;
    // The SHA-1 of the bytes written to the file.
    std::unique_ptr<BodyDigest> sinkDigest;
    // Bytes of the file written, and how many of them a sync beside the transfer covers; set
    // while that sync runs.
    off_t sinkWritten = 0, sinkSynced = 0;
    std::shared_ptr<std::atomic<bool>> sinkSyncing = std::make_shared<std::atomic<bool>>(false);
    // Starts the task of that sync: the session's own, or the process's runner when empty.
    BodyDigest::StartTask startSync;
    // The progress last reported (-1: none yet).
    curl_off_t seenUpTotal = -1, seenUpNow = -1, seenDownTotal = -1, seenDownNow = -1;
    // Set once the transfer is done with (finished, dropped or abandoned): a caller driving the
    // lane for it stops there.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    ~Transfer() {
        if (easy) pool->giveBack(easy);
        if (headerList) curl_slist_free_all(headerList);
        if (source) std::fclose(source);
        if (sink) std::fclose(sink);
        if (!tempPath.empty()) {
            std::error_code ec;
            fs::remove(tempPath, ec);
        }
        ended->store(true);
    }
};

// One lane of a session: a libcurl multi handle and its kept-alive connections. A session runs
// several, so the TLS and socket work of concurrent transfers (all of it done inside
// curl_multi_perform) spreads over as many cores instead of queueing on one thread. One thread at
// a time drives a lane, and only that thread touches its multi handle and transfers: the lane's
// own thread while the lane has asynchronous work, or the caller of a blocking request, which
// borrows an idle lane and drives it until its own transfer is done.
struct SessionLane {
    enum class Driver { none, loop, caller };

    CURLM* multi = nullptr;
    std::thread loop;

    std::mutex mutex;
    std::condition_variable wake;  // the lane's thread waits here while it does not drive the lane
    std::deque<std::function<void()>> commands;
    Driver driver = Driver::none;
    bool hasWork = false;  // transfers a caller left running when it gave the lane back
    bool stopping = false;
    long connections = 1;      // its share of the per-host connections
    std::atomic<int> load{0};  // transfers handed to this lane and not yet done

    // The driver only.
    std::unordered_set<Transfer*> live;

    void post(std::function<void()> command) {
        bool idle;
        {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
            idle = driver == Driver::none;
        }
        // A driver waits in curl_multi_poll; an idle lane's thread on the condition.
        if (idle)
            wake.notify_one();
        else
            curl_multi_wakeup(multi);
    }

    // Takes an idle lane for the calling thread; false when another thread drives it or work is
    // queued for it.
    bool borrow() {
        std::lock_guard lock(mutex);
        if (stopping || driver != Driver::none || hasWork || !commands.empty()) return false;
        driver = Driver::caller;
        return true;
    }
    // Ends a caller's drive; the lane's thread takes over what is left.
    void giveBack() {
        bool wakeLoop;
        {
            std::lock_guard lock(mutex);
            hasWork = !live.empty();
            driver = Driver::none;
            wakeLoop = hasWork || !commands.empty();
        }
        if (wakeLoop) wake.notify_one();
    }

    void run(Session* session);
    // One round of the driver: the posted commands, the transfers' progress and ends, then a wait
    // for the next event unless `done` says the driver may stop.
    void step(Session* session, const std::function<bool()>& done);
    void done(Session* session, Transfer* transfer, CURLcode code);
    // Drops a transfer the lane runs, without callbacks.
    void drop(Transfer* transfer) {
        live.erase(transfer);
        curl_multi_remove_handle(multi, transfer->easy);
        delete transfer;
        --load;
    }
};

// The session's thread for retry decisions and resends: retriers may read the keychain or wait on
// a lock, and adapters read the stored token, so neither runs on a thread that drives a lane,
// where it would hold up every transfer of that lane. Delayed resends wait here too.
struct SessionWorker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;  // FIFO per instant
    bool stopping = false;

    void post(std::function<void()> work, std::chrono::milliseconds delay = {}) {
        {
            std::lock_guard lock(mutex);
            due.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
        }
        wake.notify_one();
    }
    bool onThread() const { return thread.get_id() == std::this_thread::get_id(); }

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (due.empty()) {
                wake.wait(lock);
                continue;
            }
            auto first = due.begin();
            if (first->first > std::chrono::steady_clock::now()) {
                wake.wait_until(lock, first->first);
                continue;
            }
            auto work = std::move(first->second);
            due.erase(first);
            lock.unlock();
            work();
            lock.lock();
        }
    }
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
        due.clear();
    }
};

struct Session::Impl {
    EasyHandlePool easyHandles;  // first: destroyed after the lanes and their transfers
    std::vector<std::unique_ptr<SessionLane>> lanes;
    SessionWorker worker;

    std::mutex mutex;
    std::unordered_map<Request*, std::shared_ptr<Request>> active;  // unfinished requests

    // The lane with the most free connections; ties go to the first, so requests made one after
    // another keep using the first lane's kept-alive connection.
    SessionLane& pick() {
        SessionLane* best = lanes.front().get();
        for (const auto& lane : lanes)
            if (lane->connections - lane->load > best->connections - best->load) best = lane.get();
        return *best;
    }
    // An idle lane, now driven by the calling thread: the one this thread drove last when it is
    // idle, else the first idle one. A thread that sends one request after another so keeps
    // one kept-alive connection busy instead of taking turns with other threads on several:
    // a connection left idle between requests is answered later by servers that poll their
    // idle connections. None when every lane is busy.
    SessionLane* borrow() {
        // A few sessions per thread are remembered; a stale entry only costs a first guess.
        struct Hint {
            const Impl* session = nullptr;
            std::size_t lane = 0;
        };
        thread_local std::array<Hint, 4> hints;
        thread_local std::size_t nextHint = 0;
        Hint* hint = nullptr;
        for (auto& h : hints)
            if (h.session == this) hint = &h;
        if (hint && hint->lane < lanes.size() && lanes[hint->lane]->borrow()) return lanes[hint->lane].get();
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            if (!lanes[i]->borrow()) continue;
            if (!hint) {
                hint = &hints[nextHint];
                nextHint = (nextHint + 1) % hints.size();
                hint->session = this;
            }
            hint->lane = i;
            return lanes[i].get();
        }
        return nullptr;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            t->responseHeaders = HTTPHeaders();  // a new response head (after an interim 1xx)
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            auto start = value.find_first_not_of(" \t");
            value = start == std::string_view::npos ? std::string_view() : value.substr(start);
            // As in onWrite: a want of memory ends the transfer, never the process.
            try {
                t->responseHeaders.add(std::string(line.substr(0, colon)), std::string(value));
            } catch (...) {
                t->writeFailed = true;
                return 0;
            }
        }
        return size * count;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        if (t->request->kind() == Request::Kind::download && !t->sinkDecided) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->sinkDecided = true;
            // Only a successful answer becomes file content; an error body stays in memory.
            t->sinkIsFile = status >= 200 && status <= 299;
        }
        if (t->sinkIsFile) {
            if (std::fwrite(data, 1, n, t->sink) != n) {
                t->writeFailed = true;
                return 0;
            }
            // Hashing can fail for want of memory or of a thread. An exception must never cross
            // libcurl's C frames, which cannot carry it (the process would end): the transfer
            // fails instead, as on a disk that takes no more bytes.
            try {
                t->sinkDigest->update(data, n);
            } catch (...) {
                t->digestFailed = true;
                return 0;
            }
            t->sinkWritten += static_cast<off_t>(n);
            if (t->sinkWritten - t->sinkSynced >= kSyncPiece && !t->sinkSyncing->exchange(true)) {
                if (std::fflush(t->sink) != 0) {
                    t->writeFailed = true;
                    return 0;
                }
                t->sinkSynced = t->sinkWritten;
                syncBeside(t->startSync, fileno(t->sink), t->sinkSyncing);
            }
            return n;
        }
        if (t->request->kind() == Request::Kind::download && t->body.size() + n > kMaxErrorBody) return n;
        try {
            t->body.append(data, n);
        } catch (...) {
            t->writeFailed = true;
            return 0;
        }
        return n;
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = std::fread(buffer, 1, size * count, t->source);
        if (n == 0 && std::ferror(t->source)) return CURL_READFUNC_ABORT;
        return n;
    }

    static int onSeek(void* user, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(user);
        return fseeko(t->source, offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }

    static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(user);
        // libcurl calls this many times per transfer, mostly with nothing new; each change of a
        // progress locks it and tells its observers.
        auto update = [](const std::shared_ptr<foundation::Progress>& progress, curl_off_t& seenTotal,
                         curl_off_t& seenNow, curl_off_t total, curl_off_t now) {
            if (total > 0 && total != seenTotal) progress->setTotalUnitCount(seenTotal = total);
            if (now != seenNow) progress->setCompletedUnitCount(seenNow = now);
        };
        // Progress only informs: an observer that throws costs its report, never the transfer,
        // and nothing may cross libcurl's frames.
        try {
            update(t->request->uploadProgress(), t->seenUpTotal, t->seenUpNow, ultotal, ulnow);
            update(t->request->downloadProgress(), t->seenDownTotal, t->seenDownNow, dltotal, dlnow);
        } catch (...) {
        }
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------
// Request

Request::Request(std::weak_ptr<Session> session, Kind kind, URLRequest request, fs::path file,
                 Completion completion)
    : session_(std::move(session)),
      id_(newUUID()),
      kind_(kind),
      original_(std::move(request)),
      file_(std::move(file)),
      completion_(std::move(completion)),
      current_(original_) {}

Request::~Request() = default;

URLRequest Request::request() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void Request::cancel() {
    if (auto session = session_.lock())
        session->cancel(shared_from_this(), HttpError::explicitlyCancelled().clone());
}

void Request::suspend() {
    if (auto session = session_.lock()) session->setPaused(shared_from_this(), true);
}

void Request::resume() {
    if (auto session = session_.lock()) session->setPaused(shared_from_this(), false);
}

// ---------------------------------------------------------------------------------------------
// Session

std::shared_ptr<Session> Session::make(Configuration configuration) {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] {
        // Sessions live for the whole process and their loop threads are never joined, so
        // OpenSSL must not free its global state in an exit handler under a running transfer.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    std::shared_ptr<Session> session(new Session(std::move(configuration)));
    for (auto& lane : session->impl_->lanes)
        lane->loop = std::thread([raw = session.get(), lane = lane.get()] { lane->run(raw); });
    session->impl_->worker.thread = std::thread([worker = &session->impl_->worker] { worker->run(); });
    return session;
}

Session::Session(Configuration configuration) : configuration_(std::move(configuration)), impl_(new Impl) {
    if (!configuration_.retryDelay)
        configuration_.retryDelay = [](double seconds) {
            return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
        };
    // One lane a connection, up to the cores there are; the per-host connections are shared out
    // between the lanes, so together they never open more than the configuration allows.
    long cores = std::max(1L, static_cast<long>(std::thread::hardware_concurrency()));
    long total = std::max(1L, configuration_.maxConnectionsPerHost);
    long lanes = std::min({total, cores, 16L});
    for (long i = 0; i < lanes; ++i) {
        auto lane = std::make_unique<SessionLane>();
        lane->connections = total / lanes + (i < total % lanes ? 1 : 0);
        lane->multi = curl_multi_init();
        curl_multi_setopt(lane->multi, CURLMOPT_MAX_HOST_CONNECTIONS, lane->connections);
        curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, lane->connections * 4);
        impl_->lanes.push_back(std::move(lane));
    }
}

Session::~Session() {
    // The worker first: its resends post to the lanes.
    impl_->worker.stop();
    for (auto& lane : impl_->lanes) {
        {
            std::lock_guard lock(lane->mutex);
            lane->stopping = true;
        }
        lane->wake.notify_one();
        curl_multi_wakeup(lane->multi);
    }
    for (auto& lane : impl_->lanes) {
        if (lane->loop.joinable()) lane->loop.join();
        curl_multi_cleanup(lane->multi);
    }
}

std::shared_ptr<Request> Session::request(URLRequest request, Request::Completion completion) {
    return start(Request::Kind::data, std::move(request), {}, std::move(completion));
}

std::shared_ptr<Request> Session::upload(URLRequest request, fs::path file, Request::Completion completion) {
    return start(Request::Kind::upload, std::move(request), std::move(file), std::move(completion));
}

std::shared_ptr<Request> Session::download(URLRequest request, fs::path destination,
                                           Request::Completion completion) {
    return start(Request::Kind::download, std::move(request), std::move(destination), std::move(completion));
}

std::shared_ptr<Request> Session::start(Request::Kind kind, URLRequest urlRequest, fs::path file,
                                        Request::Completion completion) {
    auto request = create(kind, std::move(urlRequest), std::move(file), std::move(completion));
    send(request);
    return request;
}

std::shared_ptr<Request> Session::perform(Request::Kind kind, URLRequest urlRequest, fs::path file,
                                          const std::function<void(const std::shared_ptr<Request>&)>& started,
                                          std::stop_token stop) {
    // Usually the completion has run on this thread by the time send() returns (it drove the
    // transfer), so the wait costs nothing; a promise would cost a futex wake per request.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    auto waiter = std::make_shared<Waiter>();
    auto request = create(kind, std::move(urlRequest), std::move(file), [waiter](const Request&) {
        {
            std::lock_guard lock(waiter->mutex);
            waiter->done = true;
        }
        waiter->finished.notify_all();
    });
    if (started) {
        try {
            started(request);
        } catch (...) {
            // The monitors counted the request as begun and it is listed among the tasks: it ends
            // like any other, or the sync monitor would wait for its end for ever.
            finish(request, HttpError::other("The request was not sent: its start hook failed").clone());
            throw;
        }
    }
    std::stop_callback cancel(stop, [request] { request->cancel(); });
    send(request, true);
    std::unique_lock lock(waiter->mutex);
    waiter->finished.wait(lock, [&] { return waiter->done; });
    return request;
}

std::shared_ptr<Request> Session::create(Request::Kind kind, URLRequest urlRequest, fs::path file,
                                         Request::Completion completion) {
    std::shared_ptr<Request> request(
        new Request(weak_from_this(), kind, std::move(urlRequest), std::move(file), std::move(completion)));
    {
        std::lock_guard lock(impl_->mutex);
        impl_->active.emplace(request.get(), request);
    }
    std::weak_ptr<Request> weak = request;
    auto cancelOnProgress = [weak] {
        if (auto r = weak.lock()) r->cancel();
    };
    request->uploadProgress()->setCancellationHandler(cancelOnProgress);
    request->downloadProgress()->setCancellationHandler(cancelOnProgress);
    for (const auto& monitor : configuration_.eventMonitors) monitor->requestDidResume(*request);
    return request;
}

Session::TaskListing Session::tasks() const {
    TaskListing listing;
    std::lock_guard lock(impl_->mutex);
    for (const auto& [raw, request] : impl_->active) {
        switch (request->kind()) {
            case Request::Kind::data:
                listing.dataTasks.push_back(request);
                break;
            case Request::Kind::upload:
                listing.uploadTasks.push_back(request);
                break;
            case Request::Kind::download:
                listing.downloadTasks.push_back(request);
                break;
        }
    }
    return listing;
}

void Session::cancelAllTasks() {
    auto listing = tasks();
    auto cancelled = [] { return taskError(urlerror::kCancelled, "cancelled"); };
    for (auto* group : {&listing.dataTasks, &listing.uploadTasks, &listing.downloadTasks})
        for (const auto& request : *group) cancel(request, cancelled());
}

void Session::send(const std::shared_ptr<Request>& request, bool drive) {
    if (request->cancelled_) return finish(request, nullptr);
    URLRequest sent = request->original_;
    try {
        if (configuration_.interceptor) configuration_.interceptor->adapt(sent, *this);
    } catch (const std::exception& e) {
        return finish(request,
                      HttpError::other(std::string("Request adaptation failed: ") + e.what()).clone());
    }
    {
        std::lock_guard lock(request->mutex_);
        request->current_ = sent;
    }
    auto url = URL::parse(sent.url);
    if (!url || (url->scheme() != "https" && url->scheme() != "http"))
        return finish(request, HttpError::other("URL is not valid: " + sent.url).clone());

    auto transfer = std::make_unique<Transfer>();
    transfer->request = request;
    transfer->sent = sent;
    if (request->kind() == Request::Kind::upload) {
        // Only a regular file is sent: a FIFO or a device swapped in since the caller's checks
        // would hang the transfer, and a link would send a file from outside the synced folder.
        int fd = -1;
        try {
            fd = foundation::openRegularFileForReading(request->file_);
        } catch (const std::exception&) {
            return failed(request, taskError(urlerror::kFileDoesNotExist, "cannot read the file"));
        }
        transfer->source = fdopen(fd, "rb");
        if (!transfer->source) {
            ::close(fd);
            return failed(request, taskError(urlerror::kFileDoesNotExist, "cannot read the file"));
        }
    }
    if (request->kind() == Request::Kind::download) {
        // Beside the destination, so the final rename stays on one file system.
        std::string pattern =
            (request->file_.parent_path() / ("." + request->file_.filename().string() + ".XXXXXX")).string();
        int fd = mkstemp(pattern.data());
        if (fd < 0) return failed(request, taskError(urlerror::kCannotCreateFile, "cannot create the file"));
        transfer->sink = fdopen(fd, "wb");
        transfer->tempPath = pattern;
        if (!transfer->sink) {
            ::close(fd);
            return failed(request, taskError(urlerror::kCannotCreateFile, "cannot create the file"));
        }
        transfer->sinkDigest = std::make_unique<BodyDigest>(configuration_.startDigestTask);
        transfer->startSync = configuration_.startSyncTask;
    }

    CURL* easy = impl_->easyHandles.take();
    if (!easy) return failed(request, taskError(urlerror::kUnknown, "cannot start the transfer"));
    transfer->easy = easy;
    transfer->pool = &impl_->easyHandles;
    Transfer* t = transfer.get();
    curl_easy_setopt(easy, CURLOPT_URL, sent.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (configuration_.extraCAFile) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, configuration_.extraCAFile->c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    // The timeout is an idle one: a transfer fails only after going that long without moving a
    // byte, however long a slow but moving transfer takes.
    double timeout =
        sent.timeoutInterval.value_or(0) > 0 ? *sent.timeoutInterval : configuration_.timeoutInterval;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);

    const std::string& method = sent.method;
    if (request->kind() == Request::Kind::upload) {
        struct stat st {};
        fstat(fileno(transfer->source), &st);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, t);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Impl::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, t);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        request->uploadProgress_->setTotalUnitCount(st.st_size);
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && sent.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (!sent.body.empty() || method == "POST" || method == "PUT") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->sent.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->sent.body.data());
        }
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // libcurl adds headers of its own; only the request's go out.
    bool hasContentType = false, hasAccept = false;
    for (const auto& [name, value] : sent.headers.fields()) {
        if (HTTPHeaders::namesEqual(name, "Content-Type")) hasContentType = true;
        if (HTTPHeaders::namesEqual(name, "Accept")) hasAccept = true;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    if (!hasContentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
    if (!hasAccept) t->headerList = curl_slist_append(t->headerList, "Accept: */*");
    // Waiting for "100 Continue" only delays uploads to servers that never send it.
    t->headerList = curl_slist_append(t->headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);

    SessionLane* lane = drive ? impl_->borrow() : nullptr;
    const bool driving = lane != nullptr;
    if (!driving) lane = &impl_->pick();
    ++lane->load;
    t->lane = lane;
    bool cancelled;
    {
        // One step with cancel(): a cancellation either comes first and this send stops here, or
        // it finds this transfer and the lane that runs it.
        std::lock_guard lock(request->mutex_);
        cancelled = request->cancelled_;
        if (!cancelled) {
            request->transfer_ = t;
            request->lane_ = lane;
        }
    }
    if (cancelled) {
        transfer.reset();
        --lane->load;
        if (driving) lane->giveBack();
        return finish(request, nullptr);
    }
    if (driving) {
        auto ended = t->ended;
        lane->live.insert(t);
        curl_multi_add_handle(lane->multi, transfer.release()->easy);
        auto isEnded = [&ended] { return ended->load(); };
        while (!isEnded()) lane->step(this, isEnded);
        lane->giveBack();
        return;
    }
    // Commands hold the session raw: its destructor stops the lanes before anything is freed, and
    // a lane's thread must never hold the last reference (it would have to join itself).
    Session* self = this;
    lane->post([self, owned = transfer.release()] {
        std::unique_ptr<Transfer> transfer(owned);
        auto& request = transfer->request;
        SessionLane& lane = *transfer->lane;
        if (request->cancelled_) {
            {
                std::lock_guard lock(request->mutex_);
                request->transfer_ = nullptr;
            }
            auto r = request;
            transfer.reset();
            --lane.load;
            self->finish(r, nullptr);
            return;
        }
        lane.live.insert(transfer.get());
        curl_multi_add_handle(lane.multi, transfer.release()->easy);
    });
}

void SessionLane::run(Session* session) {
    std::unique_lock lock(mutex);
    while (true) {
        wake.wait(lock,
                  [this] { return stopping || (driver == Driver::none && (hasWork || !commands.empty())); });
        if (stopping) break;
        driver = Driver::loop;
        hasWork = false;
        lock.unlock();
        // Drives while there is work; an idle lane is left to blocking callers.
        while (true) {
            step(session, [this] { return live.empty(); });
            lock.lock();
            if (stopping) break;
            if (live.empty() && commands.empty()) {
                driver = Driver::none;
                break;
            }
            lock.unlock();
        }
        if (stopping) break;
    }
    lock.unlock();
    // Stopping: nothing will ever complete these; drop them without callbacks.
    for (Transfer* t : live) {
        curl_multi_remove_handle(multi, t->easy);
        delete t;
    }
    live.clear();
}

void SessionLane::step(Session* session, const std::function<bool()>& finished) {
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard lock(mutex);
        pending.swap(commands);
    }
    for (auto& command : pending) command();

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
        CURLcode code = msg->data.result;
        done(session, transfer, code);
    }
    if (finished()) return;
    // Posted commands wake the poll, and libcurl shortens the wait to its own next timeout.
    int waitMs = 60000;
    {
        std::lock_guard lock(mutex);
        if (!commands.empty() || stopping) waitMs = 0;
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
}

void SessionLane::done(Session* session, Transfer* raw, CURLcode code) {
    std::unique_ptr<Transfer> transfer(raw);
    live.erase(raw);
    curl_multi_remove_handle(multi, transfer->easy);
    --load;
    auto request = transfer->request;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);

    std::shared_ptr<const Error> error;
    std::optional<HTTPURLResponse> response;
    if (status > 0) response = HTTPURLResponse{transfer->sent.url, status, transfer->responseHeaders};
    if (code != CURLE_OK) {
        if (transfer->digestFailed)
            error = taskError(urlerror::kCannotWriteToFile, "cannot take the digest of the file");
        else if (transfer->writeFailed || code == CURLE_WRITE_ERROR)
            error = taskError(urlerror::kCannotWriteToFile, "cannot write the file");
        else
            error = taskError(urlErrorCode(code, transfer->easy), curl_easy_strerror(code));
    } else if (response) {
        error = validate(transfer->sent, *response, !transfer->body.empty() || transfer->sinkIsFile);
    } else {
        error = taskError(urlerror::kBadServerResponse, "no response");
    }

    std::optional<fs::path> fileURL;
    std::vector<std::byte> fileSHA1;
    if (request->kind() == Request::Kind::download && !error) {
        // Not synced to disk here: that would hold up every other transfer of this lane for a
        // disk flush per file. A caller that needs the file durable (the host, before it records
        // a placed file in its state) syncs once for a whole batch of them; of a large file, only
        // the part written since its last sync beside the transfer is left to write then.
        bool ok = std::fclose(transfer->sink) == 0;
        transfer->sink = nullptr;
        try {
            if (auto digest = transfer->sinkDigest->finish())
                fileSHA1 = std::move(*digest);
            else
                ok = false;
        } catch (...) {
            ok = false;  // no memory for the last piece: the file is not known to be whole
        }
        std::error_code ec;
        if (ok) fs::rename(transfer->tempPath, request->file_, ec);
        if (!ok || ec)
            error = taskError(urlerror::kCannotWriteToFile, "cannot move the file into place");
        else {
            transfer->tempPath.clear();
            fileURL = request->file_;
        }
    }
    {
        // A request already finished (cancelled meanwhile) keeps the outcome it delivered.
        std::lock_guard lock(request->mutex_);
        request->transfer_ = nullptr;
        if (!request->finished_) {
            request->response_ = std::move(response);
            request->data_ = std::move(transfer->body);
            request->fileURL_ = std::move(fileURL);
            request->fileSHA1_ = std::move(fileSHA1);
        }
    }
    transfer.reset();
    if (error && !request->cancelled_)
        session->failed(request, std::move(error));
    else
        session->finish(request, std::move(error));
}

void Session::failed(const std::shared_ptr<Request>& request, std::shared_ptr<const Error> error) {
    if (!configuration_.interceptor || request->cancelled_) return finish(request, std::move(error));
    std::weak_ptr<Session> weakSelf = weak_from_this();
    Session* raw = this;
    impl_->worker.post([weakSelf, raw, request, error] {
        raw->configuration_.interceptor->retry(
            *request, *raw, *error, [weakSelf, raw, request, error](RetryResult result) {
                // On the worker the session is alive (its destructor joins the worker); elsewhere
                // hold it.
                std::shared_ptr<Session> held;
                if (!raw->impl_->worker.onThread()) {
                    held = weakSelf.lock();
                    if (!held) return;
                }
                if (request->finished_) return;
                if (!result.retryRequired() || request->cancelled_) return raw->finish(request, error);
                auto delay = std::chrono::milliseconds(0);
                if (result.kind == RetryResult::Kind::retryWithDelay && result.delaySeconds > 0)
                    delay = raw->configuration_.retryDelay(result.delaySeconds);
                raw->impl_->worker.post(
                    [raw, request] {
                        if (request->finished_) return;
                        ++request->retryCount_;
                        raw->send(request);
                    },
                    delay);
            });
    });
}

void Session::finish(const std::shared_ptr<Request>& request, std::shared_ptr<const Error> error) {
    Request::Completion completion;
    {
        std::lock_guard lock(request->mutex_);
        if (request->finished_) return;
        if (request->cancelled_ && request->cancelError_) error = request->cancelError_;  // it wins
        request->error_ = std::move(error);
        request->transfer_ = nullptr;
        request->finished_ = true;
        completion = std::move(request->completion_);
    }
    if (!request->error_) {
        for (const auto& progress : {request->uploadProgress_, request->downloadProgress_}) {
            if (progress->totalUnitCount() <= 0) progress->setTotalUnitCount(1);
            progress->setCompletedUnitCount(progress->totalUnitCount());
        }
    }
    for (const auto& monitor : configuration_.eventMonitors) monitor->requestDidFinish(*request);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->active.erase(request.get());
    }
    if (completion) completion(*request);
}

void Session::cancel(const std::shared_ptr<Request>& request, std::shared_ptr<const Error> error) {
    SessionLane* lane;
    {
        std::lock_guard lock(request->mutex_);
        if (request->finished_ || request->cancelled_) return;
        request->cancelled_ = true;
        request->cancelError_ = std::move(error);  // the outcome, whichever path finishes the request
        lane = request->lane_ ? request->lane_ : impl_->lanes.front().get();
    }
    Session* self = this;
    lane->post([self, lane, request] {
        Transfer* t;
        {
            std::lock_guard lock(request->mutex_);
            t = request->transfer_;
        }
        if (t && lane->live.count(t)) lane->drop(t);
        self->finish(request, nullptr);
    });
}

void Session::setPaused(const std::shared_ptr<Request>& request, bool paused) {
    if (request->kind() != Request::Kind::upload || request->finished_) return;
    SessionLane* lane;
    {
        std::lock_guard lock(request->mutex_);
        lane = request->lane_;
    }
    if (!lane) return;
    lane->post([lane, request, paused] {
        Transfer* t;
        {
            std::lock_guard lock(request->mutex_);
            t = request->transfer_;
        }
        // Both directions: a transfer paused for receiving is also spared libcurl's speed check.
        if (t && lane->live.count(t)) curl_easy_pause(t->easy, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
    });
}

}  // namespace platform::http
