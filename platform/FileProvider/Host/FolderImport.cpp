#include "FileProvider/Host/FolderImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "FileProvider/Host/DirectoryHandle.h"
#include "FileProvider/Host/FileContentsCopy.h"
#include "FileProvider/Host/SafeFileName.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace fs = std::filesystem;

// Named, not anonymous: unity builds put this file beside others with helpers of the same names.
namespace importing {

[[noreturn]] void throwPosix(int code, const std::string& what) {
    throw foundation::Error(foundation::kPosixErrorDomain, code, what);
}

std::int64_t modificationTimeOf(const struct stat& status) {
    return status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
}

// The permissions an imported item keeps: read, write and execute for owner, group and others
// as the original has them. Set-user-ID, set-group-ID and sticky are left out: on the copy,
// which the user now owns, set-user-ID would let anyone who may run it act as the user, and
// set-group-ID hand out the group's rights, grants the user never gave that copy (and the
// service keeps no modes to bring them back from).
mode_t keptPermissions(const struct stat& status) {
    return status.st_mode & 0777;
}

}  // namespace importing

using importing::throwPosix;

FolderImport::FolderImport(std::shared_ptr<ReplicaFolder> replica, fs::path temporaryFolder,
                           std::function<void(const std::string&)> log)
    : replica_(std::move(replica)), temporaryFolder_(std::move(temporaryFolder)), log_(std::move(log)) {}

std::optional<std::string> FolderImport::refusal(const fs::path& source, const fs::path& replicaRoot) {
    if (source.empty() || !source.is_absolute()) return "not an absolute path";
    std::error_code error;
    const auto status = fs::symlink_status(source, error);
    if (error || status.type() == fs::file_type::not_found) return "it does not exist";
    if (status.type() == fs::file_type::symlink) return "it is a link";
    if (status.type() != fs::file_type::directory) return "not a folder";
    const fs::path from = fs::weakly_canonical(source, error);
    if (error) return "its path cannot be resolved";
    const fs::path replica = fs::weakly_canonical(replicaRoot, error);
    if (error) return "the synchronised folder's path cannot be resolved";
    auto isSameOrBelow = [](const fs::path& path, const fs::path& folder) {
        auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        return end == folder.end();
    };
    // Copying a folder into itself never ends; a folder already inside has nothing to import.
    if (isSameOrBelow(replica, from)) return "it holds the synchronised folder";
    if (isSameOrBelow(from, replica)) return "it is inside the synchronised folder";
    return std::nullopt;
}

std::string FolderImport::temporaryName() {
    // Unique in the process across imports: a copy left by a failed cleanup never blocks a name.
    static std::atomic<std::uint64_t> counter{0};
    return "import-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

FolderImport::Folder FolderImport::makeFolder(const std::string& parent, const std::string& name,
                                              mode_t permissions, const Placed& placed) {
    std::string destination = ReplicaFolder::join(parent, name);
    if (auto existing = replica_->status(destination)) {
        if (S_ISDIR(existing->st_mode)) {
            placed(existing->st_ino);  // merged into
            return {destination, false};
        }
        destination = ReplicaFolder::join(parent, replica_->conflictName(parent, name));
    }
    // Made aside and moved in, so its inode is told before the folder can be seen and sent.
    const std::string temporary = temporaryName();
    if (::mkdirat(temporaryHandle_.get(), temporary.c_str(), 0700) != 0)
        throwPosix(errno, "Cannot create a temporary folder");
    struct stat made {};
    {
        // Its own mode, not the umask's; the owner keeps full rights until the copy is done (see
        // copy()), so what it holds can be moved in.
        UniqueFd folder(::openat(temporaryHandle_.get(), temporary.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid() || ::fchmod(folder.get(), permissions | S_IRWXU) != 0 ||
            ::fstat(folder.get(), &made) != 0) {
            const int code = errno;
            ::unlinkat(temporaryHandle_.get(), temporary.c_str(), AT_REMOVEDIR);
            throwPosix(code, "Cannot prepare a temporary folder");
        }
    }
    placed(made.st_ino);
    const auto [into, leaf] = ReplicaFolder::split(destination);
    const auto target = replica_->openDirectory(into);
    if (::renameat2(temporaryHandle_.get(), temporary.c_str(), target.get(), leaf.c_str(),
                    RENAME_NOREPLACE) == 0)
        return {destination, true};
    const int code = errno;
    ::unlinkat(temporaryHandle_.get(), temporary.c_str(), AT_REMOVEDIR);
    if (code != EEXIST) throwPosix(code, "Cannot move the folder into " + destination);
    // Made by someone else meanwhile: merged into, or kept beside.
    if (auto existing = replica_->status(destination); existing && S_ISDIR(existing->st_mode)) {
        placed(existing->st_ino);
        return {destination, false};
    }
    destination = ReplicaFolder::join(into, replica_->conflictName(into, leaf));
    replica_->makeDirectory(destination);
    const auto kept = replica_->openDirectory(destination);
    struct stat other {};
    if (::fchmod(kept.get(), permissions | S_IRWXU) == 0 && ::fstat(kept.get(), &other) == 0)
        placed(other.st_ino);
    return {destination, true};
}

FolderImport::Result FolderImport::copy(const fs::path& source, std::stop_token stop, const Placed& placed) {
    Result result;
    temporaryHandle_ = ReplicaFolder::Handle(
        ::open(temporaryFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!temporaryHandle_) throwPosix(errno, "Cannot open the temporary folder " + temporaryFolder_.string());
    UniqueFd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) throwPosix(errno, "Cannot open the folder to import " + source.string());

    struct Pending {
        UniqueFd folder;
        std::string sourcePath;   // for the log
        std::string destination;  // relative to the replica's root
    };
    std::vector<Pending> stack;
    stack.push_back({std::move(root), source.string(), ""});
    // Folders made for the import whose owner lacks a right: given their own mode only once
    // everything is in them, the deepest first, so the copy can still write into them.
    std::vector<std::pair<std::string, mode_t>> restricted;
    while (!stack.empty() && !stop.stop_requested()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        const auto names = readFolderNames(current.folder.get());
        if (!names) {
            log_("not imported: what " + current.sourcePath + " holds: " + std::strerror(errno));
            ++result.leftOut;
            continue;
        }
        for (const auto& entry : *names) {
            if (stop.stop_requested()) break;
            const std::string shown = current.sourcePath + "/" + entry.name;
            if (auto unsafe = unsafeFileNameReason(entry.name)) {
                log_("not imported: " + shown + ": " + *unsafe);
                ++result.leftOut;
                continue;
            }
            struct stat status {};
            if (::fstatat(current.folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // gone meanwhile
            try {
                if (S_ISDIR(status.st_mode)) {
                    UniqueFd folder(::openat(current.folder.get(), entry.name.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (!folder.valid()) throwPosix(errno, "Cannot open it");
                    const mode_t permissions = importing::keptPermissions(status);
                    const Folder made = makeFolder(current.destination, entry.name, permissions, placed);
                    // A folder merged into keeps its own mode.
                    if (made.isNew && (permissions & S_IRWXU) != S_IRWXU)
                        restricted.emplace_back(made.path, permissions);
                    ++result.folders;
                    stack.push_back({std::move(folder), shown, made.path});
                } else if (S_ISREG(status.st_mode)) {
                    copyFile(current.folder.get(), entry.name,
                             ReplicaFolder::join(current.destination, entry.name), placed, result);
                } else {
                    log_("not imported: " + shown +
                         (S_ISLNK(status.st_mode) ? " is a link" : " is not a file"));
                    ++result.leftOut;
                }
            } catch (const std::exception& e) {
                log_("not imported: " + shown + ": " + e.what());
                ++result.leftOut;
            }
        }
    }
    for (auto folder = restricted.rbegin(); folder != restricted.rend(); ++folder) {
        try {
            const auto made = replica_->openDirectory(folder->first);
            if (::fchmod(made.get(), folder->second) != 0) throwPosix(errno, "Cannot set its mode");
        } catch (const std::exception& e) {
            log_("cannot give " + folder->first + " its mode: " + e.what());
        }
    }
    return result;
}

void FolderImport::copyFile(int sourceFolder, const std::string& name, const std::string& destination,
                            const Placed& placed, Result& result) {
    const auto [parent, leaf] = ReplicaFolder::split(destination);
    // Opened first and looked at through the handle: a file swapped for a pipe or a device after
    // the listing is never read.
    UniqueFd from(
        ::openat(sourceFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!from.valid()) throwPosix(errno, "Cannot open it");
    struct stat opened {};
    if (::fstat(from.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        throwPosix(EINVAL, "It is no longer a file");
    std::string target = destination;
    if (auto existing = replica_->status(destination)) {
        if (S_ISREG(existing->st_mode) && existing->st_size == opened.st_size) {
            auto folder = replica_->openDirectory(parent);
            if (ReplicaFolder::digest(sourceFolder, name) == ReplicaFolder::digest(folder.get(), leaf)) {
                placed(existing->st_ino);  // already here, as it is
                return;
            }
        }
        target = ReplicaFolder::join(parent, replica_->conflictName(parent, leaf));
    }
    const std::string temporary = temporaryName();
    UniqueFd to(::openat(temporaryHandle_.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) throwPosix(errno, "Cannot create a temporary copy");
    struct Cleanup {
        int folder;
        const std::string& name;
        bool placed = false;
        ~Cleanup() {
            if (!placed) ::unlinkat(folder, name.c_str(), 0);
        }
    } cleanup{temporaryHandle_.get(), temporary};
    copyFileContents(from.get(), to.get());
    struct stat copy {};
    if (::fstat(to.get(), &copy) != 0) throwPosix(errno, "Cannot read the temporary copy");
    to = UniqueFd();
    // Told before it appears: the sender must know it as imported when it first sees it.
    placed(copy.st_ino);
    const auto time = importing::modificationTimeOf(opened);
    const mode_t permissions = importing::keptPermissions(opened);
    try {
        replica_->placeFile(temporaryHandle_.get(), temporary, target, time, false, permissions);
    } catch (const foundation::Error& e) {
        if (e.code() != EEXIST) throw;
        // Someone took the name while the copy ran: both are kept.
        target = ReplicaFolder::join(parent, replica_->conflictName(parent, leaf));
        replica_->placeFile(temporaryHandle_.get(), temporary, target, time, false, permissions);
    }
    cleanup.placed = true;
    ++result.files;
}

}  // namespace platform::fileprovider
