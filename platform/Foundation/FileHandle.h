#pragma once
// A read-only handle on a file, read strictly in sequence. Failures throw the Cocoa-domain error
// objects of FileManager.h.

#include <cstddef>
#include <filesystem>
#include <vector>

namespace platform::foundation {

class FileHandle {
public:
    // Opens `path` for reading; throws when it cannot.
    static FileHandle forReadingFrom(const std::filesystem::path& path);

    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    // Up to `maxLength` next bytes (fewer only at the end of the file; none at its end). Throws
    // when reading fails.
    std::vector<std::byte> read(std::size_t maxLength);
    void close();

private:
    FileHandle(int descriptor, std::filesystem::path path);

    int descriptor_ = -1;
    std::filesystem::path path_;
};

}  // namespace platform::foundation
