/*
 * Reads file facts through the Foundation wrappers and turns their exceptions into absent or zero
 * results. Size and creation date both go through attributes, so one place catches and prints the
 * lookup error, while sha1 handles opening and reading separately. Each message is flushed at once
 * so that it shows even when standard output is buffered.
 */
#include "Utils/URLExtensions.h"

#include <cstdio>

#include "Foundation/ByteCountFormatter.h"
#include "Foundation/FileHandle.h"
#include "Utils/SHA1.h"

namespace tessel {

namespace foundation = platform::foundation;

std::optional<foundation::FileAttributes> attributes(const std::filesystem::path& path) {
    try {
        return foundation::attributesOfItem(path);
    } catch (const foundation::Error& error) {
        std::printf("FileAttribute error: %s\n", error.description().c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
}

std::uint64_t fileSize(const std::filesystem::path& path) {
    auto found = attributes(path);
    // An empty file also gives 0, so a caller that must tell it from a failed lookup needs
    // attributes.
    return found ? found->size : 0;
}

std::string fileSizeString(const std::filesystem::path& path) {
    return foundation::fileByteCountString(fileSize(path));
}

std::optional<foundation::Date> creationDate(const std::filesystem::path& path) {
    auto found = attributes(path);
    return found ? found->creationDate : std::nullopt;
}

std::optional<std::vector<std::byte>> sha1(const std::filesystem::path& path) {
    std::optional<foundation::FileHandle> handle;
    try {
        handle.emplace(foundation::FileHandle::forReadingFrom(path));
    } catch (const foundation::Error& error) {
        std::printf("Cannot open file: %s\n", error.description().c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    SHA1 digest;
    try {
        // An empty chunk marks the end: with full reads, 600,000 bytes arrive as 262,144, 262,144
        // and 75,712, then nothing.
        for (;;) {
            auto chunk = handle->read(kSHA1ChunkSize);
            if (chunk.empty()) break;
            digest.update(chunk);
        }
    } catch (const foundation::Error& error) {
        // A digest of part of the file would pass for the file's own: answer absent instead.
        std::printf("Cannot read file: %s\n", error.description().c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    handle->close();
    return digest.digest();
}

}  // namespace tessel
