#pragma once
// Which replica folder a host state was built against. A state lists the files of one folder: read
// against another one (a folder made anew at the same path after the domain was removed and added
// again, or the old folder replaced by a copy) it would take every file it lists as deleted there
// and delete them on the service.
//
// A folder is known by its inode and a random marker of ours kept in an extended attribute of the
// folder: a folder made anew has a new inode or, where the file system hands a freed inode out
// again at once (ext4 does), lacks the marker; a copy of the folder (which may keep the marker)
// has a new inode. The device is not compared then: some file systems (btrfs) number it anew at
// each mount. Where the folder cannot keep a marker (no user extended attributes on its file
// system), the device and the inode stand in.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::fileprovider {

struct ReplicaIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Empty when the folder holds none (or cannot hold one).
    std::string marker;

    // The extended attribute that holds the marker.
    static constexpr const char* kMarkerAttribute = "user.fileprovider.replica";

    // The folder `root` as it is now, with its marker when it has one. Throws an Error of the
    // POSIX domain when the folder cannot be opened.
    static ReplicaIdentity of(const std::filesystem::path& root);
    // Gives `root` a new marker, where its file system keeps one, and answers its identity. Throws
    // an Error of the POSIX domain when the folder cannot be opened.
    static ReplicaIdentity mark(const std::filesystem::path& root);

    // Whether `current` is the very folder this identity was taken of.
    bool recognizes(const ReplicaIdentity& current) const;

    // As stored in the state, and read back; none when the bytes are not an identity.
    std::vector<std::byte> encoded() const;
    static std::optional<ReplicaIdentity> decoded(const std::vector<std::byte>& bytes);
    // For logs.
    std::string description() const;

    friend bool operator==(const ReplicaIdentity&, const ReplicaIdentity&) = default;
};

}  // namespace platform::fileprovider
