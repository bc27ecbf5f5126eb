#pragma once
// What the shared library reads of a local file: its attributes, size, creation date and the
// SHA-1 of its contents. None of these throws: a failure prints one line on standard output and
// gives an absent or zero result, which callers treat as "cannot compare".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Date.h"
#include "Foundation/FileManager.h"

namespace tessel {

// Absent after "FileAttribute error: <error description>" when the item cannot be examined.
std::optional<platform::foundation::FileAttributes> attributes(const std::filesystem::path& path);
// The size attribute; 0 when the attributes are absent.
std::uint64_t fileSize(const std::filesystem::path& path);
// fileSize as the system shows file sizes (decimal units).
std::string fileSizeString(const std::filesystem::path& path);
// The birth time; absent when the attributes are absent or the file system records none.
std::optional<platform::foundation::Date> creationDate(const std::filesystem::path& path);
// The 20-byte SHA-1 of the contents, read in 256 KiB chunks with one chunk in memory at a time.
// Absent after "Cannot open file: <reason>" when the file cannot be opened, and after
// "Cannot read file: <reason>" when reading fails part-way.
std::optional<std::vector<std::byte>> sha1(const std::filesystem::path& path);

inline constexpr std::size_t kSHA1ChunkSize = 262144;

}  // namespace tessel
