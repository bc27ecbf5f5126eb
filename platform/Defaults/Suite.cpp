#include "Defaults/Suite.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "Foundation/Error.h"
#include "SQLite/Library.h"

namespace platform::defaults {

namespace fs = std::filesystem;
using foundation::Error;

namespace {

constexpr const char* kFileName = "UserDefaults.sqlite";

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, const std::exception& error) {
    throw Error(foundation::kCocoaErrorDomain, 256, what + ": " + error.what());
}

// What may clear up by itself while the caller waits: another process holding the file, a full
// disk, a permission or read-only state being changed. Anything else fails at once.
bool mayPass(const SQLite::Exception& error) {
    switch (error.getErrorCode() & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

bool mayPass(const Error& error) {
    if (error.domain() != foundation::kPosixErrorDomain) return false;
    switch (error.code()) {
        case EACCES:
        case EPERM:
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EBUSY:
        case EAGAIN:
        case EINTR:
            return true;
        default:
            return false;
    }
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 1, std::numeric_limits<int>::max()));
}

// Pauses before the next attempt: short at first, longer as the wait goes on, never past the
// deadline. Returns false once the deadline has passed.
class Backoff {
public:
    explicit Backoff(Clock::time_point deadline) : deadline_(deadline) {}
    bool pause() {
        const auto now = Clock::now();
        if (now >= deadline_) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(step_, deadline_ - now));
        step_ = std::min(step_ * 2, std::chrono::milliseconds(50));
        return true;
    }

private:
    Clock::time_point deadline_;
    std::chrono::milliseconds step_{1};
};

void createPrivateFolder(const fs::path& folder) {
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        if (errno != EEXIST)
            throw Error(foundation::kPosixErrorDomain, errno, "Cannot create folder " + current.string());
        struct stat info {};
        if (::stat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw Error(foundation::kPosixErrorDomain, ENOTDIR, "Not a folder: " + current.string());
    }
}

// The file exists before SQLite opens it, private to the user; SQLite gives its WAL and shared
// memory files the same permissions.
int openPrivateFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Error(foundation::kPosixErrorDomain, errno, "Cannot create " + file.string());
    return fd;
}

// A real-time signal of our own whose handler does nothing: a timer sends it to the waiting
// thread to cut a blocking flock() short (EINTR) once the wait bound has passed.
int lockTimeoutSignal() {
    static const int signal = [] {
        const int chosen = SIGRTMAX - 2;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked flock() must return
        ::sigaction(chosen, &action, nullptr);
        return chosen;
    }();
    return signal;
}

// Holds the suite's lock file while a write runs, so writers of every process queue on it and
// wake the moment it is free, where SQLite's own busy wait would sleep in steps of up to 100 ms.
// The wait is bounded: a process stopped while holding the lock (a debugger, SIGSTOP, a frozen
// session) makes the others' writes fail with an error instead of freezing them.
class WriterLock {
public:
    WriterLock(int fd, std::chrono::milliseconds wait) : fd_(fd) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw Error(foundation::kPosixErrorDomain, errno, "Cannot lock the defaults suite");
        const auto deadline = Clock::now() + wait;
        timer_t timer{};
        struct sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = lockTimeoutSignal();
        event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
            throw Error(foundation::kPosixErrorDomain, errno, "Cannot time the wait for the defaults suite");
        struct itimerspec bound {};
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        bound.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
        bound.it_value.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        // Repeats, so a signal that lands just before flock() blocks is followed by another.
        bound.it_interval.tv_nsec = 10000000;
        if (bound.it_value.tv_sec == 0 && bound.it_value.tv_nsec == 0) bound.it_value.tv_nsec = 1;
        ::timer_settime(timer, 0, &bound, nullptr);
        int result = 0;
        for (;;) {
            result = ::flock(fd_, LOCK_EX) == 0 ? 0 : errno;
            if (result != EINTR || Clock::now() >= deadline) break;
        }
        ::timer_delete(timer);
        if (result == 0) return;
        if (result == EINTR)
            throw Error(foundation::kPosixErrorDomain, ETIMEDOUT,
                        "Another process has held the defaults suite for over " +
                            std::to_string(wait.count()) + " ms; nothing was written");
        throw Error(foundation::kPosixErrorDomain, result, "Cannot lock the defaults suite");
    }
    ~WriterLock() { ::flock(fd_, LOCK_UN); }

private:
    int fd_;
};

// Starts a write transaction that takes the write lock at once, so the read that follows sees
// the value no other writer can change before the commit.
class WriteTransaction {
public:
    explicit WriteTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
    ~WriteTransaction() {
        if (!done_) {
            try {
                db_.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void commit() {
        db_.exec("COMMIT");
        done_ = true;
    }

private:
    SQLite::Database& db_;
    bool done_ = false;
};

constexpr const char* kReadSql = "SELECT value FROM entries WHERE key = ?";

std::optional<Value> readValue(SQLite::Statement& query, const std::string& key) {
    struct Reset {
        SQLite::Statement& query;
        ~Reset() {
            query.tryReset();
            try {
                query.clearBindings();
            } catch (const SQLite::Exception&) {
                // Bound again before the next use anyway.
            }
        }
    } reset{query};
    query.bind(1, key);
    if (!query.executeStep()) return std::nullopt;
    try {
        return decode(query.getColumn(0).getString());
    } catch (const Error&) {
        return std::nullopt;
    }
}

void writeValue(SQLite::Database& db, const std::string& key, const std::optional<Value>& value) {
    if (!value) {
        SQLite::Statement statement(db, "DELETE FROM entries WHERE key = ?");
        statement.bind(1, key);
        statement.exec();
        return;
    }
    SQLite::Statement statement(
        db,
        "INSERT INTO entries(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    statement.bind(1, key);
    statement.bind(2, encode(*value));
    statement.exec();
}

}  // namespace

bool isValidAppGroupIdentifier(const std::string& identifier) {
    bool refused = identifier.empty() || identifier == "." || identifier == ".." || identifier.size() > 255;
    for (unsigned char c : identifier) refused = refused || c == '/' || c < 0x20 || c == 0x7F;
    return !refused;
}

fs::path appGroupFolder(const std::string& identifier) {
    if (!isValidAppGroupIdentifier(identifier))
        throw Error(foundation::kCocoaErrorDomain, 4, "Refused App Group identifier \"" + identifier + "\"");
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return fs::path(data) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        throw Error(foundation::kCocoaErrorDomain, 4, "No home folder for the App Group");
    return fs::path(home) / ".local" / "share" / identifier;
}

std::shared_ptr<Suite> Suite::open(const std::string& suiteName, std::chrono::milliseconds wait) {
    const fs::path folder = appGroupFolder(suiteName);
    Backoff backoff(Clock::now() + wait);
    for (;;) {
        try {
            createPrivateFolder(folder);
            break;
        } catch (const Error& error) {
            if (!mayPass(error) || !backoff.pause()) throw;
        }
    }
    return std::make_shared<Suite>(folder / kFileName, wait);
}

Suite::Suite(const fs::path& file, std::chrono::milliseconds wait) : file_(file), wait_(wait) {
    const auto deadline = Clock::now() + wait_;
    Backoff backoff(deadline);
    for (;;) {
        try {
            openOnce(deadline);
            return;
        } catch (const Error& error) {
            if (!mayPass(error) || !backoff.pause()) throw;
        } catch (const SQLite::Exception& error) {
            if (!mayPass(error) || !backoff.pause())
                fail("Cannot open the defaults suite " + file_.string(), error);
        } catch (const std::exception& error) {
            fail("Cannot open the defaults suite " + file_.string(), error);
        }
    }
}

void Suite::openOnce(std::chrono::steady_clock::time_point deadline) {
    read_.reset();
    dataVersion_.reset();
    cachedVersion_.reset();
    cache_.clear();
    db_.reset();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    ::close(openPrivateFile(file_));
    fs::path lockFile = file_;
    lockFile += ".lock";
    lockFd_ = openPrivateFile(lockFile);
    sqlite::prepareLibrary();
    db_ = std::make_unique<SQLite::Database>(file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Two processes opening a new file at once may find it locked for the switch to WAL; SQLite's
    // busy wait covers that, up to the caller's deadline.
    db_->setBusyTimeout(remainingMs(deadline));
    db_->exec("PRAGMA journal_mode = WAL");
    // In WAL mode NORMAL never corrupts the file; a power cut may only drop the last commits.
    db_->exec("PRAGMA synchronous = NORMAL");
    db_->exec(
        "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT "
        "ROWID");
    db_->setBusyTimeout(static_cast<int>(wait_.count()));
}

Suite::~Suite() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

void Suite::refreshCache() const {
    if (!dataVersion_) dataVersion_ = std::make_unique<SQLite::Statement>(*db_, "PRAGMA data_version");
    dataVersion_->tryReset();  // a read that failed half-way left it mid-step
    dataVersion_->executeStep();
    const std::int64_t version = dataVersion_->getColumn(0).getInt64();
    dataVersion_->reset();
    if (cachedVersion_ != version) cache_.clear();
    cachedVersion_ = version;
}

std::optional<Value> Suite::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    try {
        // The version is read before the value: a commit in between makes the next read miss
        // the cache, never return a value older than the file.
        refreshCache();
        if (auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
        if (!read_) read_ = std::make_unique<SQLite::Statement>(*db_, kReadSql);
        auto value = readValue(*read_, key);
        cache_.emplace(key, value);
        return value;
    } catch (const SQLite::Exception& error) {
        fail("Cannot read " + key, error);
    }
}

bool Suite::boolean(const std::string& key) const {
    auto value = object(key);
    return value && value->boolValue();
}

std::int64_t Suite::integer(const std::string& key) const {
    auto value = object(key);
    return value ? value->integerValue() : 0;
}

void Suite::set(const std::string& key, const Value& value) {
    std::lock_guard lock(mutex_);
    cache_.clear();
    WriterLock writer(lockFd_, wait_);
    try {
        writeValue(*db_, key, value);
    } catch (const SQLite::Exception& error) {
        fail("Cannot write " + key, error);
    }
}

void Suite::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    cache_.clear();
    WriterLock writer(lockFd_, wait_);
    try {
        writeValue(*db_, key, std::nullopt);
    } catch (const SQLite::Exception& error) {
        fail("Cannot remove " + key, error);
    }
}

void Suite::update(const std::string& key, const Change& change) {
    std::lock_guard lock(mutex_);
    cache_.clear();
    WriterLock writer(lockFd_, wait_);
    try {
        WriteTransaction transaction(*db_);
        if (!read_) read_ = std::make_unique<SQLite::Statement>(*db_, kReadSql);
        auto value = readValue(*read_, key);
        change(value);
        writeValue(*db_, key, value);
        transaction.commit();
    } catch (const SQLite::Exception& error) {
        fail("Cannot update " + key, error);
    }
}

std::vector<std::string> Suite::keys() const {
    std::lock_guard lock(mutex_);
    try {
        std::vector<std::string> keys;
        SQLite::Statement query(*db_, "SELECT key FROM entries ORDER BY key");
        while (query.executeStep()) keys.push_back(query.getColumn(0).getString());
        return keys;
    } catch (const SQLite::Exception& error) {
        fail("Cannot list the keys", error);
    }
}

Dictionary Suite::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    try {
        Dictionary entries;
        SQLite::Statement query(*db_, "SELECT key, value FROM entries");
        while (query.executeStep()) {
            try {
                entries.emplace(query.getColumn(0).getString(), decode(query.getColumn(1).getString()));
            } catch (const Error&) {
                // an unreadable value counts as absent, as in object()
            }
        }
        return entries;
    } catch (const SQLite::Exception& error) {
        fail("Cannot list the values", error);
    }
}

void Suite::removeAll() {
    std::lock_guard lock(mutex_);
    cache_.clear();
    WriterLock writer(lockFd_, wait_);
    try {
        db_->exec("DELETE FROM entries");
    } catch (const SQLite::Exception& error) {
        fail("Cannot remove every key", error);
    }
}

}  // namespace platform::defaults
