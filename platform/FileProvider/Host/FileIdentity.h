#pragma once
// What the host remembers of a file it wrote or sent, to tell later whether anyone touched it:
// the inode and size with the modification and change times to the nanosecond. An editor that
// saves within the same second, or a rename over the file, still changes one of them.
//
// A file system hands a freed inode number to the next file or folder made, so the number alone
// does not say "the same item": the birth time does, where the file system keeps one (ext4, xfs,
// btrfs). A birth time of 0 is unknown (a file system without one, or a record older than birth
// times) and matches any.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

namespace platform::fileprovider {

struct FileIdentity {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modificationTimeNs = 0;
    std::int64_t changeTimeNs = 0;
    std::int64_t birthTimeNs = 0;

    static FileIdentity of(const struct stat& status) {
        return {static_cast<std::uint64_t>(status.st_ino), static_cast<std::int64_t>(status.st_size),
                status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
                status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec};
    }

    static FileIdentity of(const struct statx& status) {
        auto ns = [](const struct statx_timestamp& time) {
            return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
        };
        return {static_cast<std::uint64_t>(status.stx_ino), static_cast<std::int64_t>(status.stx_size),
                ns(status.stx_mtime), ns(status.stx_ctime),
                (status.stx_mask & STATX_BTIME) ? ns(status.stx_btime) : 0};
    }

    // The same inode, not a later one given the same number.
    bool sameInode(const FileIdentity& other) const {
        return inode == other.inode &&
               (birthTimeNs == 0 || other.birthTimeNs == 0 || birthTimeNs == other.birthTimeNs);
    }

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.sameInode(b) && a.size == b.size && a.modificationTimeNs == b.modificationTimeNs &&
               a.changeTimeNs == b.changeTimeNs;
    }
};

// statx of `name` in the folder `directory` (or of the open file `directory` itself when `name`
// is empty), never following a link, asking for the birth time. False, with errno set, on failure.
inline bool statusWithBirth(int directory, const char* name, struct statx& status) {
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
    return ::statx(directory, name, flags, STATX_BASIC_STATS | STATX_BTIME, &status) == 0;
}

}  // namespace platform::fileprovider
