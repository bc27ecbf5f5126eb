#pragma once
// A user-defaults suite shared by every executable of the user: one SQLite file in WAL mode in the
// App Group folder. Each write, and each read-change-write of `update`, is one transaction, so
// writers in several processes and threads never lose each other's changes, and a write cut short
// by a crash is never read back. Reads always see the latest committed value of any process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Defaults/Value.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace platform::defaults {

// Whether the identifier can name a folder: not "", ".", "..", no "/", no control character, at
// most 255 bytes.
bool isValidAppGroupIdentifier(const std::string& identifier);

// $XDG_DATA_HOME/<identifier> (else ~/.local/share/<identifier>): the App Group folder. Throws when
// the identifier is not valid (above) or there is no home folder.
std::filesystem::path appGroupFolder(const std::string& identifier);

// How long opening the suite (a busy file, a full disk, a permission error) is retried, and how
// long a write waits for the writer of another process, before the step fails with an error.
inline constexpr std::chrono::milliseconds kDefaultSuiteWait{5000};

class Suite {
public:
    // The suite named after an App Group, in that group's folder (created 0700; the file 0600).
    // Throws a Cocoa-domain error when the name is refused or the file cannot be opened within
    // `wait` (a stuck or failing file is an error for the caller to report, never a hang).
    static std::shared_ptr<Suite> open(const std::string& suiteName,
                                       std::chrono::milliseconds wait = kDefaultSuiteWait);

    // A suite in the given file (its folder must exist). A write that cannot take the writer
    // lock within `wait` (another process holds it, perhaps stopped) throws and changes nothing.
    explicit Suite(const std::filesystem::path& file, std::chrono::milliseconds wait = kDefaultSuiteWait);
    ~Suite();

    Suite(const Suite&) = delete;
    Suite& operator=(const Suite&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // The stored value, or none. A stored value that cannot be read back counts as none.
    std::optional<Value> object(const std::string& key) const;
    // The loose readings of the stored value: false and 0 when absent (see Value).
    bool boolean(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;

    void set(const std::string& key, const Value& value);
    void remove(const std::string& key);

    // Reads the key's value, lets `change` edit it in place and stores the result (left empty, it
    // removes the key), with no other writer of any process in between. `change` may run while
    // other processes wait, so it must be short and must not touch the suite itself.
    using Change = std::function<void(std::optional<Value>& value)>;
    void update(const std::string& key, const Change& change);

    // Every key, in byte order of the key; every key and value; removing every key.
    std::vector<std::string> keys() const;
    Dictionary dictionaryRepresentation() const;
    void removeAll();

    // Writes are on disk once they return; kept for callers that ask the suite to synchronise.
    bool synchronize() { return true; }

private:
    void openOnce(std::chrono::steady_clock::time_point deadline);
    // The data version of the file now, with the cache emptied when another connection committed
    // since the last read.
    void refreshCache() const;

    std::filesystem::path file_;
    std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;  // one connection, used by one thread at a time
    std::unique_ptr<SQLite::Database> db_;
    // The read of one key, prepared once: every request reads a few keys, and preparing the
    // statement cost more than running it. Reset after each use, so no read stays open.
    mutable std::unique_ptr<SQLite::Statement> read_;
    // The values read since the file last changed, decoded: some keys are read for every file
    // transferred, and decoding cost more than reading. The file's data version tells a commit
    // of any other connection; this connection's own writes empty the cache themselves.
    mutable std::unique_ptr<SQLite::Statement> dataVersion_;
    mutable std::optional<std::int64_t> cachedVersion_;
    mutable std::unordered_map<std::string, std::optional<Value>> cache_;
    int lockFd_ = -1;
};

}  // namespace platform::defaults
