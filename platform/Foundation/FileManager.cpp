/*
 * Reads an item's attributes with one statx call and turns errno values into Cocoa-domain errors
 * that carry the POSIX error beneath them. attributesOfItem reports its own failure through
 * fileReadError, which the code that opens, reads, lists and moves files also throws, so a case
 * changed there alters what all of them report.
 */
#include "Foundation/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Foundation/CocoaError.h"

namespace platform::foundation {

namespace {
// Joins seconds and nanoseconds into one double: tv_sec 10 with tv_nsec 500000000 gives 10.5. Near
// present-day Unix times a double steps by about a quarter of a microsecond, so the last
// nanosecond digits are lost.
Date dateOf(const struct statx_timestamp& stamp) {
    return dateFromUnixSeconds(static_cast<double>(stamp.tv_sec) + stamp.tv_nsec / 1e9);
}
}  // namespace

Error fileReadError(const std::filesystem::path& path, int errorNumber) {
    auto posix = std::make_shared<Error>(kPosixErrorDomain, errorNumber, std::strerror(errorNumber));
    std::int64_t code;
    std::string reason;
    switch (errorNumber) {
        case ENOENT:
        case ENOTDIR:
            code = cocoaerror::kFileReadNoSuchFile;
            reason = "The file \"" + path.filename().string() +
                     "\" couldn't be opened because there is no such file.";
            break;
        case EACCES:
        case EPERM:
            code = 257;
            reason = "The file \"" + path.filename().string() +
                     "\" couldn't be opened because you don't have permission to view it.";
            break;
        case ELOOP:
            code = 256;
            reason = "The file \"" + path.filename().string() +
                     "\" couldn't be opened because it is a link, which is not followed.";
            break;
        case EISDIR:
        case ENODEV:
            code = 256;
            reason = "The file \"" + path.filename().string() +
                     "\" couldn't be opened because it is not a regular file.";
            break;
        default:
            code = 256;
            reason = "The file \"" + path.filename().string() + "\" couldn't be opened.";
            break;
    }
    return Error(kCocoaErrorDomain, code,
                 "Error Domain=" + std::string(kCocoaErrorDomain) + " Code=" + std::to_string(code) + " \"" +
                     reason + "\" UserInfo={NSFilePath=" + path.string() +
                     ", NSUnderlyingError=Error Domain=" + kPosixErrorDomain +
                     " Code=" + std::to_string(errorNumber) + " \"" + std::strerror(errorNumber) + "\"}",
                 posix, {{"NSFilePath", path.string()}});
}

FileAttributes attributesOfItem(const std::filesystem::path& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        throw fileReadError(path, errno);
    FileAttributes attributes;
    // Pipes, sockets and devices match no branch and keep the default type, other.
    if (S_ISREG(info.stx_mode))
        attributes.type = FileType::regular;
    else if (S_ISDIR(info.stx_mode))
        attributes.type = FileType::directory;
    else if (S_ISLNK(info.stx_mode))
        attributes.type = FileType::symbolicLink;
    attributes.size = info.stx_size;
    attributes.modificationDate = dateOf(info.stx_mtime);
    // The returned mask tells whether the file system supplied a birth time; without this test an
    // unfilled stamp would pass for a real date.
    if (info.stx_mask & STATX_BTIME) attributes.creationDate = dateOf(info.stx_btime);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    attributes.posixPermissions = info.stx_mode & 07777;
    return attributes;
}

}  // namespace platform::foundation
