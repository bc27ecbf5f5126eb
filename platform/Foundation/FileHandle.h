#pragma once
// A read-only handle on a file, read strictly in sequence. Failures throw the Cocoa-domain error
// objects of FileManager.h.

#include <cstddef>
#include <filesystem>
#include <vector>

namespace platform::foundation {

// Opens `path` for reading only when it is a regular file: a link (at its last component), a named
// pipe, a device, a socket or a folder is refused with a clear error, without ever blocking on the
// open and without reading what a link points at. A user's file is read this way for an upload or
// a comparison: a FIFO or /dev/zero in the synced folder would otherwise hang the task, and a link
// would read a file outside the folder. Returns a blocking, close-on-exec descriptor the caller
// owns; throws the Cocoa-domain error of fileReadError (the underlying POSIX error is ELOOP for a
// link, EISDIR for a folder, ENODEV for anything else that is not a regular file).
int openRegularFileForReading(const std::filesystem::path& path);

class FileHandle {
public:
    // Opens `path` for reading, only a regular file (openRegularFileForReading); throws when it
    // cannot.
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
