#include "Foundation/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Foundation/FileManager.h"

namespace platform::foundation {

int openRegularFileForReading(const std::filesystem::path& path) {
    int descriptor;
    // O_NONBLOCK: opening a FIFO with no writer, or some devices, would otherwise wait forever.
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) throw fileReadError(path, errno);
    struct stat info {};
    int refusal = 0;
    if (::fstat(descriptor, &info) != 0)
        refusal = errno;
    else if (S_ISDIR(info.st_mode))
        refusal = EISDIR;
    else if (!S_ISREG(info.st_mode))
        refusal = ENODEV;
    // A regular file reads the same either way; the caller's reads may then block as usual.
    if (refusal == 0) {
        int flags = ::fcntl(descriptor, F_GETFL);
        if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) refusal = errno;
    }
    if (refusal != 0) {
        ::close(descriptor);
        throw fileReadError(path, refusal);
    }
    return descriptor;
}

FileHandle FileHandle::forReadingFrom(const std::filesystem::path& path) {
    return FileHandle(openRegularFileForReading(path), path);
}

FileHandle::FileHandle(int descriptor, std::filesystem::path path)
    : descriptor_(descriptor), path_(std::move(path)) {}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileHandle::~FileHandle() {
    close();
}

void FileHandle::close() {
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

std::vector<std::byte> FileHandle::read(std::size_t maxLength) {
    std::vector<std::byte> buffer(maxLength);
    std::size_t filled = 0;
    // A regular file returns short reads only at its end, but a pipe or a signal may cut a read
    // short: keep reading until the chunk is full or the end is reached.
    while (filled < maxLength) {
        ssize_t count = ::read(descriptor_, buffer.data() + filled, maxLength - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw fileReadError(path_, errno);
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    buffer.resize(filled);
    return buffer;
}

}  // namespace platform::foundation
