#pragma once
// The folders a domain's host works in: the replica the user sees, the host's own state folder
// and a temporary folder for transfers in progress. A finished download is moved into the
// replica by a rename, which only works within one file system, so the temporary folder lives on
// the replica's file system; it stays outside the replica, where neither the user nor the folder
// watcher ever sees a half-written file.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::fileprovider {

struct HostFolders {
    std::filesystem::path root;
    std::filesystem::path state;
    std::filesystem::path temporary;

    // The file system a path lives on; none when it cannot be read.
    using DeviceOf = std::function<std::optional<dev_t>(const std::filesystem::path&)>;
    static std::optional<dev_t> deviceOf(const std::filesystem::path& path);

    // Creates the replica folder and the state folder (private to the user) when missing,
    // chooses the temporary folder and empties it: what is left there is a transfer a stopped
    // host never finished. Throws a foundation::Error naming the folder that could not be made.
    static HostFolders prepare(const std::filesystem::path& root, const std::filesystem::path& state,
                               const DeviceOf& device = deviceOf);

    // What the host of a removed domain kept: the state folder (the state and, most often, the
    // temporary folder) and the temporary folder beside the replica, where it was made there.
    // The replica itself is left alone. A state left behind would be read by the host of a domain
    // added again later as describing its new, empty folder. Answers what could not be removed,
    // described; empty when everything went.
    static std::vector<std::string> discard(const std::filesystem::path& root,
                                            const std::filesystem::path& state);

    // "tmp" in the state folder when it shares the replica's file system; otherwise the hidden
    // folder ".<replica name>.tmp" beside the replica. A replica that is a mount point of its
    // own has no place outside it on its file system: the state folder's is used then.
    static std::filesystem::path temporaryFolderFor(const std::filesystem::path& root,
                                                    const std::filesystem::path& state,
                                                    const DeviceOf& device);
};

}  // namespace platform::fileprovider
