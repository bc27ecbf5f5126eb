#pragma once
// What the host remembers of a file it wrote or sent, to tell later whether anyone touched it:
// the inode and size with the modification and change times to the nanosecond. An editor that
// saves within the same second, or a rename over the file, still changes one of them.

#include <sys/stat.h>

#include <cstdint>

namespace platform::fileprovider {

struct FileIdentity {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modificationTimeNs = 0;
    std::int64_t changeTimeNs = 0;

    static FileIdentity of(const struct stat& status) {
        return {static_cast<std::uint64_t>(status.st_ino), static_cast<std::int64_t>(status.st_size),
                status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec,
                status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec};
    }

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace platform::fileprovider
