#pragma once
// The registered domains of one App Group, kept in a small JSON file of its container so any
// process (with or without a running host) can answer which domains exist. Every change runs
// under an exclusive lock of the file and replaces it atomically: readers never see half a file
// and two processes never lose each other's change.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/Domain.h"

namespace platform::fileprovider {

struct DomainRecord {
    Domain domain;
    std::filesystem::path rootFolder;
    bool operator==(const DomainRecord&) const = default;
};

class DomainRegistry {
public:
    // The file "FileProviderDomains.json" in `containerFolder`, created on first change.
    explicit DomainRegistry(std::filesystem::path containerFolder);

    // Every record, in registration order. A missing file means none; an unreadable one throws.
    std::vector<DomainRecord> records() const;
    std::optional<DomainRecord> record(const std::string& identifier) const;

    // Runs `change` on the records under the lock and stores what it leaves. Throws an Error when
    // the file cannot be written (the old file then stays).
    void update(const std::function<void(std::vector<DomainRecord>&)>& change);

    const std::filesystem::path& filePath() const { return file_; }

private:
    std::filesystem::path container_;
    std::filesystem::path file_;
    std::filesystem::path lockFile_;
};

}  // namespace platform::fileprovider
