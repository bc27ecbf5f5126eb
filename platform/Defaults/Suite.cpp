#include "Defaults/Suite.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Foundation/Error.h"

namespace platform::defaults {

namespace fs = std::filesystem;
using foundation::Error;

namespace {

constexpr const char* kFileName = "UserDefaults.sqlite";
// A writer of another process holds the file for microseconds; far longer means it is stuck.
constexpr int kBusyTimeoutMs = 10000;

[[noreturn]] void fail(const std::string& what, const std::exception& error) {
    throw Error(foundation::kCocoaErrorDomain, 256, what + ": " + error.what());
}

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

// Holds the suite's lock file while a write runs. Writers queue on it and wake the moment it is
// free, where SQLite's own busy wait would sleep in steps of up to 100 ms.
class WriterLock {
public:
    explicit WriterLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR)
                throw Error(foundation::kPosixErrorDomain, errno, "Cannot lock the defaults suite");
        }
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

std::optional<Value> readValue(SQLite::Database& db, const std::string& key) {
    SQLite::Statement query(db, "SELECT value FROM entries WHERE key = ?");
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

fs::path appGroupFolder(const std::string& identifier) {
    bool refused = identifier.empty() || identifier == "." || identifier == ".." || identifier.size() > 255;
    for (unsigned char c : identifier) refused = refused || c == '/' || c < 0x20 || c == 0x7F;
    if (refused)
        throw Error(foundation::kCocoaErrorDomain, 4, "Refused App Group identifier \"" + identifier + "\"");
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return fs::path(data) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        throw Error(foundation::kCocoaErrorDomain, 4, "No home folder for the App Group");
    return fs::path(home) / ".local" / "share" / identifier;
}

std::shared_ptr<Suite> Suite::open(const std::string& suiteName) {
    const fs::path folder = appGroupFolder(suiteName);
    createPrivateFolder(folder);
    return std::make_shared<Suite>(folder / kFileName);
}

Suite::Suite(const fs::path& file) : file_(file) {
    try {
        ::close(openPrivateFile(file_));
        fs::path lockFile = file_;
        lockFile += ".lock";
        lockFd_ = openPrivateFile(lockFile);
        db_ =
            std::make_unique<SQLite::Database>(file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db_->setBusyTimeout(kBusyTimeoutMs);
        // Two processes opening a new file at once may find it locked for the switch to WAL.
        for (int attempt = 0;; ++attempt) {
            try {
                db_->exec("PRAGMA journal_mode = WAL");
                break;
            } catch (const SQLite::Exception& error) {
                if (error.getErrorCode() != SQLITE_BUSY || attempt == 50) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // In WAL mode NORMAL never corrupts the file; a power cut may only drop the last commits.
        db_->exec("PRAGMA synchronous = NORMAL");
        db_->exec(
            "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT "
            "ROWID");
    } catch (const Error&) {
        throw;
    } catch (const std::exception& error) {
        fail("Cannot open the defaults suite " + file_.string(), error);
    }
}

Suite::~Suite() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::optional<Value> Suite::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    try {
        return readValue(*db_, key);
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
    WriterLock writer(lockFd_);
    try {
        writeValue(*db_, key, value);
    } catch (const SQLite::Exception& error) {
        fail("Cannot write " + key, error);
    }
}

void Suite::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    WriterLock writer(lockFd_);
    try {
        writeValue(*db_, key, std::nullopt);
    } catch (const SQLite::Exception& error) {
        fail("Cannot remove " + key, error);
    }
}

void Suite::update(const std::string& key, const Change& change) {
    std::lock_guard lock(mutex_);
    WriterLock writer(lockFd_);
    try {
        WriteTransaction transaction(*db_);
        auto value = readValue(*db_, key);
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
    WriterLock writer(lockFd_);
    try {
        db_->exec("DELETE FROM entries");
    } catch (const SQLite::Exception& error) {
        fail("Cannot remove every key", error);
    }
}

}  // namespace platform::defaults
