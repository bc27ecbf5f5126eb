#pragma once
// Copies a file of the replica into the host's temporary folder before it is sent, so a file
// that changes meanwhile is never sent half-written: the copy is kept only when the file's
// identity was the same before and after it, and that identity is what the snapshot stands for.
// The copy keeps the file's holes (see copyFileContents): a sparse disk image takes the room of
// its data in the temporary folder, not its length.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "FileProvider/Host/FileIdentity.h"

namespace platform::fileprovider {

class ContentSnapshotError : public std::runtime_error {
public:
    enum class Code {
        stillChanging,    // changed during every copy: try again once it is quiet
        notARegularFile,  // a link, a folder, a pipe, a device...
        notFound,         // gone, or a folder on its path is gone or is a link
        failed,           // reading or writing failed (posixError says why)
    };

    ContentSnapshotError(Code code, int posixError, const std::string& message)
        : std::runtime_error(message), code_(code), posixError_(posixError) {}

    Code code() const { return code_; }
    int posixError() const { return posixError_; }

private:
    Code code_;
    int posixError_;
};

class ContentSnapshot {
public:
    struct Options {
        // Copies tried before the file counts as still changing.
        int maxAttempts = 3;
        // Called after each copy, before the file is looked at again (tests change the file here).
        std::function<void(int attempt)> afterCopy;
    };

    struct Snapshot {
        std::filesystem::path path;  // in the temporary folder; the caller's to remove
        FileIdentity identity;       // of the replica's file when the copy was taken
    };

    // `temporaryFolder` is the host's own, on the replica's file system (so a copy can share the
    // file's blocks where the file system allows it).
    ContentSnapshot(std::filesystem::path replicaRoot, std::filesystem::path temporaryFolder);
    ContentSnapshot(std::filesystem::path replicaRoot, std::filesystem::path temporaryFolder,
                    Options options);

    // Copies `relativePath`, opened through its folder's handle without following a link at any
    // step. Throws ContentSnapshotError; leaves no file behind when it throws.
    Snapshot take(const std::string& relativePath) const;

private:
    std::filesystem::path replicaRoot_;
    std::filesystem::path temporaryFolder_;
    Options options_;
};

}  // namespace platform::fileprovider
