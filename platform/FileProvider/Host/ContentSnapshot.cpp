/*
 * Copies one replica file into a temporary file and hands it over only if the source held still
 * meanwhile. The path is opened folder first, then file, and checked to be a regular file; after
 * that the work goes through the open descriptor. Each attempt compares the file's identity before
 * and after the copy, and a mismatch starts another. The temporary file removes itself on every
 * exit except success.
 */
#include "FileProvider/Host/ContentSnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "FileProvider/Host/DirectoryHandle.h"
#include "FileProvider/Host/FileContentsCopy.h"

namespace platform::fileprovider {

namespace {

using SnapshotCode = ContentSnapshotError::Code;

[[noreturn]] void throwSnapshotError(SnapshotCode code, int error, const std::string& what) {
    throw ContentSnapshotError(code, error, what + ": " + std::strerror(error));
}

// Why a path cannot be opened, as the host reacts to it.
SnapshotCode codeForOpenError(int error) {
    // ELOOP is what O_NOFOLLOW gives for a link as the last name, and ENXIO what opening a socket
    // gives, so both count as existing but not a regular file.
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
        // mkostemp replaces the X characters in place, so the pattern holds the real path
        // afterwards. It is stored only on success; a throwing constructor runs no destructor, so
        // nothing is unlinked then.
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
    // From here on the destructor leaves the file alone and the caller must remove it.
    std::filesystem::path keep() {
        kept_ = true;
        return path_;
    }

private:
    UniqueFd fd_;
    std::string path_;
    bool kept_ = false;
};

// Works on the descriptor, not the path, so a file renamed into place meanwhile is not mistaken
// for the one being copied.
FileIdentity identityOfOpenFile(int fd) {
    struct statx status {};
    if (!statusWithBirth(fd, "", status))
        throwSnapshotError(SnapshotCode::failed, errno, "cannot look at the file");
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
    // Refused before any folder below the root is opened, and reported like a missing file.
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

    // Created only after the source has passed its checks, so a refused path never touches the
    // temporary folder.
    TemporaryFile snapshot(temporaryFolder_);
    // Attempts follow each other without a pause; with a limit of zero nothing is copied and the
    // file counts as still changing.
    for (int attempt = 1; attempt <= options_.maxAttempts; ++attempt) {
        const FileIdentity before = identityOfOpenFile(source.get());
        // Drops the bytes of the previous attempt, so a longer first copy leaves no tail behind a
        // shorter second one.
        if (::ftruncate(snapshot.fd(), 0) != 0)
            throwSnapshotError(SnapshotCode::failed, errno, "cannot empty the snapshot");
        std::int64_t copied = 0;
        try {
            copied = copyFileContents(source.get(), snapshot.fd());
        } catch (const std::system_error& e) {
            // Callers are promised one error type, so the copy's system error is rewrapped with
            // its errno value kept.
            throw ContentSnapshotError(SnapshotCode::failed, e.code().value(), e.what());
        }
        if (options_.afterCopy) options_.afterCopy(attempt);
        const FileIdentity after = identityOfOpenFile(source.get());
        // Equal identities alone do not show that the copy is complete: 4096 bytes copied of a
        // 5000-byte file lead to another attempt.
        if (before == after && copied == after.size) return {snapshot.keep(), after};
    }
    throwSnapshotError(SnapshotCode::stillChanging, EAGAIN, "the file kept changing while it was copied");
}

}  // namespace platform::fileprovider
