#pragma once
// What the host's state holds for one item: where it lives in the replica, the versions the
// service last reported, the contents on disk and the file identity recorded when the host wrote
// them (the merge base that tells a local edit from a remote one), and why it is not synced, if
// it is not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/Host/FileIdentity.h"
#include "FileProvider/ItemFields.h"
#include "FileProvider/ItemIdentifier.h"
#include "FileProvider/ItemVersion.h"

namespace platform::fileprovider {

// Why a folder removed here stays on the service, excluded: it holds items this computer cannot
// hold (names it cannot use), which the user never had and the removal never reached. It is not
// made again on disk until the service puts in it something this computer can hold.
inline constexpr const char* kKeptForItemsNotHeldHere =
    "Removed here, but kept on the service for the items in it that cannot be on this computer";

struct HostItemRecord {
    ItemIdentifier identifier;
    ItemIdentifier parent;
    std::string name;
    // Relative to the replica's root, "/" between components; none while the item is excluded
    // (it has no place on disk). The root's is "".
    std::optional<std::string> path;
    bool isFolder = false;
    // The versions the service last reported.
    ItemVersion version;
    // The contentTag() of the copy on disk; none until the contents were downloaded. It always
    // names the contents the disk holds, never merely the service's latest: only a download, or
    // an upload of these very bytes, moves it. An answer that confirms a name or a place (a rename,
    // a move) may carry a newer version (another device's edit): `version` learns it, this stays,
    // and the file is due for download (needsDownload()); a local edit made meanwhile is then a
    // conflict, both kept. So an edit or a removal here is only ever sent over a version whose
    // contents this side has seen; over any other, the removal deletes nothing and the service's
    // version comes back.
    std::optional<std::vector<std::byte>> downloadedContentVersion;
    // The service's modification date of the contents, in nanoseconds since the epoch.
    std::optional<std::int64_t> contentModificationTimeNs;
    // The file as the host last wrote or adopted it.
    std::optional<FileIdentity> identity;
    // Local changes still to send.
    ItemFields dirtyFields;
    // The last failure of a transfer of this item, or why its local change waits, for the pending
    // list.
    std::string lastError;
    bool excluded = false;
    std::string excludedReason;

    // What identifies the service's contents: the content version and the contents' modification
    // date. The extension may answer one fixed version for every item, so the date (which every
    // upload renews) must change the tag too.
    std::vector<std::byte> contentTag() const { return contentTagOf(version, contentModificationTimeNs); }

    static std::vector<std::byte> contentTagOf(const ItemVersion& version,
                                               std::optional<std::int64_t> contentModificationTimeNs) {
        std::vector<std::byte> tag = version.contentVersion;
        if (contentModificationTimeNs) {
            auto value = static_cast<std::uint64_t>(*contentModificationTimeNs);
            for (int i = 0; i < 8; ++i) tag.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xff));
        }
        return tag;
    }

    // The contents the copy on disk was made from (downloaded, or sent from it): the merge base of
    // the file's contents.
    std::vector<std::byte> baseContentTag() const { return downloadedContentVersion.value_or(contentTag()); }

    // Shown in the pending list: a local change not sent yet, a failure, or away from the disk
    // (the condition of HostStateDatabase::pendingItems()).
    bool isPending() const { return !dirtyFields.isEmpty() || !lastError.empty() || excluded; }

    // A file whose contents on disk are not the service's current ones.
    bool needsDownload() const { return !isFolder && !excluded && downloadedContentVersion != contentTag(); }

    friend bool operator==(const HostItemRecord&, const HostItemRecord&) = default;
};

}  // namespace platform::fileprovider
