#pragma once
// Attributes of items in the file system, read without following a final symbolic link (like
// the attributes of the link itself). Failures are error objects of the Cocoa domain (260: no
// such file, 257: no permission, 256: other) whose underlying error is the POSIX one.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Foundation/Date.h"
#include "Foundation/Error.h"

namespace platform::foundation {

enum class FileType { regular, directory, symbolicLink, other };

struct FileAttributes {
    FileType type = FileType::other;
    std::uint64_t size = 0;  // the entry's own size (for a folder, its directory entry's size)
    Date modificationDate;
    // The birth time where the file system records one; absent elsewhere.
    std::optional<Date> creationDate;
    std::uint32_t posixPermissions = 0;
};

// Throws Error when the item cannot be examined.
FileAttributes attributesOfItem(const std::filesystem::path& path);

// The error object of a failed system call on `path` (errno value `errorNumber`), reading.
Error fileReadError(const std::filesystem::path& path, int errorNumber);

}  // namespace platform::foundation
