#include "FileProvider/Host/ContentSnapshot.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "FileProvider/Host/DirectoryHandle.h"

namespace platform::fileprovider {

namespace {

using SnapshotCode = ContentSnapshotError::Code;

[[noreturn]] void throwSnapshotError(SnapshotCode code, int error, const std::string& what) {
    throw ContentSnapshotError(code, error, what + ": " + std::strerror(error));
}

// Why a path cannot be opened, as the host reacts to it.
SnapshotCode codeForOpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return SnapshotCode::notFound;
        case ELOOP:
        case EISDIR:
        case ENXIO:
            return SnapshotCode::notARegularFile;
        default:
            return SnapshotCode::failed;
    }
}

// Removes the snapshot file unless it is handed to the caller.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& folder) {
        std::string pattern = (folder / "snapshot-XXXXXX").string();
        fd_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd_.valid()) throwSnapshotError(SnapshotCode::failed, errno, "cannot create a snapshot file");
        path_ = std::move(pattern);
    }
    ~TemporaryFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_.get(); }
    std::filesystem::path keep() {
        kept_ = true;
        return path_;
    }

private:
    UniqueFd fd_;
    std::string path_;
    bool kept_ = false;
};

// Copies all of `source` into the empty `target`: shared blocks where the file system can clone,
// else an in-kernel copy, else plain reads and writes. Returns the bytes copied.
std::int64_t copyContents(int source, int target) {
    if (::ioctl(target, FICLONE, source) == 0) {
        struct stat status {};
        if (::fstat(target, &status) != 0)
            throwSnapshotError(SnapshotCode::failed, errno, "cannot read the snapshot's size");
        return status.st_size;
    }
    std::int64_t copied = 0;
    loff_t inOffset = 0;
    loff_t outOffset = 0;
    for (;;) {
        const ssize_t count = ::copy_file_range(source, &inOffset, target, &outOffset, 1 << 20, 0);
        if (count > 0) {
            copied += count;
            continue;
        }
        if (count == 0) return copied;
        if (errno == EINTR) continue;
        if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;
        throwSnapshotError(SnapshotCode::failed, errno, "cannot copy the file");
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t count = ::pread(source, buffer.data(), buffer.size(), copied);
        if (count == 0) return copied;
        if (count < 0) {
            if (errno == EINTR) continue;
            throwSnapshotError(SnapshotCode::failed, errno, "cannot read the file");
        }
        for (ssize_t written = 0; written < count;) {
            const ssize_t step = ::pwrite(target, buffer.data() + written, count - written, copied + written);
            if (step < 0) {
                if (errno == EINTR) continue;
                throwSnapshotError(SnapshotCode::failed, errno, "cannot write the snapshot");
            }
            written += step;
        }
        copied += count;
    }
}

FileIdentity identityOfOpenFile(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) throwSnapshotError(SnapshotCode::failed, errno, "cannot look at the file");
    return FileIdentity::of(status);
}

}  // namespace

ContentSnapshot::ContentSnapshot(std::filesystem::path replicaRoot, std::filesystem::path temporaryFolder)
    : ContentSnapshot(std::move(replicaRoot), std::move(temporaryFolder), Options{}) {}

ContentSnapshot::ContentSnapshot(std::filesystem::path replicaRoot, std::filesystem::path temporaryFolder,
                                 Options options)
    : replicaRoot_(std::move(replicaRoot)),
      temporaryFolder_(std::move(temporaryFolder)),
      options_(std::move(options)) {}

ContentSnapshot::Snapshot ContentSnapshot::take(const std::string& relativePath) const {
    const UniqueFd root = openFolder(replicaRoot_.string());
    if (!root.valid()) throwSnapshotError(SnapshotCode::failed, errno, "cannot open the replica folder");
    const std::string name(nameOfRelativePath(relativePath));
    if (!isInsideRelativePath(relativePath)) {
        throwSnapshotError(SnapshotCode::notFound, ENOENT, "not a path inside the replica");
    }
    const UniqueFd parent = openFolderBelow(root.get(), parentOfRelativePath(relativePath));
    if (!parent.valid()) throwSnapshotError(codeForOpenError(errno), errno, "cannot open the file's folder");
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused just below.
    const UniqueFd source(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.valid()) throwSnapshotError(codeForOpenError(errno), errno, "cannot open the file");
    struct stat status {};
    if (::fstat(source.get(), &status) != 0)
        throwSnapshotError(SnapshotCode::failed, errno, "cannot look at the file");
    if (!S_ISREG(status.st_mode))
        throwSnapshotError(SnapshotCode::notARegularFile, EINVAL, "not a regular file");

    TemporaryFile snapshot(temporaryFolder_);
    for (int attempt = 1; attempt <= options_.maxAttempts; ++attempt) {
        const FileIdentity before = identityOfOpenFile(source.get());
        if (::ftruncate(snapshot.fd(), 0) != 0)
            throwSnapshotError(SnapshotCode::failed, errno, "cannot empty the snapshot");
        const std::int64_t copied = copyContents(source.get(), snapshot.fd());
        if (options_.afterCopy) options_.afterCopy(attempt);
        const FileIdentity after = identityOfOpenFile(source.get());
        if (before == after && copied == after.size) return {snapshot.keep(), after};
    }
    throwSnapshotError(SnapshotCode::stillChanging, EAGAIN, "the file kept changing while it was copied");
}

}  // namespace platform::fileprovider
