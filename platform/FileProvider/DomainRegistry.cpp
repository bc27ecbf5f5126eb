/*
 * Stores the registered domains of one container folder as JSON. Reads parse the file afresh on
 * each call; nothing is cached. A change takes the lock, reads the records, lets the caller edit
 * them in memory, and writes the result to a sibling file that is renamed over the old one.
 */
#include "FileProvider/DomainRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Foundation/Error.h"
#include "Foundation/FileManager.h"

namespace platform::fileprovider {

namespace {

// Holds an exclusive (or shared) lock of the registry's lock file while it lives.
class FileLock {
public:
    // The lock sits on a file of its own because each save renames a new JSON file into place:
    // locks on the JSON file could end up on two different files and exclude nobody.
    FileLock(const std::filesystem::path& path, int operation) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw foundation::fileReadError(path, errno);
        while (::flock(fd_, operation) != 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the reason is saved first.
            int error = errno;
            ::close(fd_);
            throw foundation::fileReadError(path, error);
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

std::vector<DomainRecord> readRecords(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A missing file is an empty registry, so the first update can start from nothing. Other
        // failures throw, since update would otherwise store an empty list over existing records.
        if (errno == ENOENT) return {};
        throw foundation::fileReadError(file, errno);
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<DomainRecord> records;
    try {
        auto json = nlohmann::json::parse(text.str());
        // A missing key or a wrong type throws here, so one bad entry fails the whole read instead
        // of silently dropping a domain.
        for (const auto& entry : json.at("domains")) {
            records.push_back(
                {{entry.at("identifier").get<std::string>(), entry.at("displayName").get<std::string>()},
                 std::filesystem::path(entry.at("rootFolder").get<std::string>())});
        }
    } catch (const nlohmann::json::exception& e) {
        throw foundation::Error(foundation::kCocoaErrorDomain, 259,
                                "The domain registry " + file.string() + " is damaged: " + e.what());
    }
    return records;
}

void writeAtomically(const std::filesystem::path& file, const std::string& text) {
    // One fixed name is enough because the caller, update, holds the exclusive lock; two writers
    // at once would truncate each other's text.
    auto temporary = file;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw foundation::fileReadError(temporary, errno);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may take fewer bytes than asked: of 100 bytes with 60 taken, the next round sends
        // the remaining 40.
        auto written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw foundation::fileReadError(temporary, error);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // The data reaches the disk before the name does, so a crash leaves the old or the new file.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throw foundation::fileReadError(file, error);
    }
}

}  // namespace

DomainRegistry::DomainRegistry(std::filesystem::path containerFolder)
    : container_(std::move(containerFolder)),
      file_(container_ / "FileProviderDomains.json"),
      lockFile_(container_ / "FileProviderDomains.lock") {}

std::vector<DomainRecord> DomainRegistry::records() const {
    // Readers need no lock: the file is only ever replaced whole.
    return readRecords(file_);
}

std::optional<DomainRecord> DomainRegistry::record(const std::string& identifier) const {
    for (auto& record : records())
        if (record.domain.identifier == identifier) return record;
    return std::nullopt;
}

// `change` must not call update on the same registry: flock treats the second open as another
// holder, so it would wait forever. If `change` throws, nothing is written.
void DomainRegistry::update(const std::function<void(std::vector<DomainRecord>&)>& change) {
    std::error_code error;
    std::filesystem::create_directories(container_, error);
    if (error) throw foundation::fileReadError(container_, error.value());
    FileLock lock(lockFile_, LOCK_EX);
    // Read under the lock, so the edit includes what another process stored last.
    auto records = readRecords(file_);
    change(records);
    nlohmann::json domains = nlohmann::json::array();
    for (const auto& record : records)
        domains.push_back({{"identifier", record.domain.identifier},
                           {"displayName", record.domain.displayName},
                           {"rootFolder", record.rootFolder.string()}});
    writeAtomically(file_, nlohmann::json{{"domains", domains}}.dump(2) + "\n");
}

}  // namespace platform::fileprovider
