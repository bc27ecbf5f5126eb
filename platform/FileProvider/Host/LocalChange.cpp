#include "FileProvider/Host/LocalChange.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "FileProvider/Host/DirectoryHandle.h"

namespace platform::fileprovider {

namespace {

constexpr std::size_t noRecord = static_cast<std::size_t>(-1);

enum class RecordMatch { none, samePath, moved, replaced };

bool isSent(const DiskEntry& entry) {
    return entry.type == DiskEntry::Type::file || entry.type == DiskEntry::Type::folder;
}

}  // namespace

std::vector<LocalChange> localChanges(const DiskScan& scan, const std::vector<SyncedRecord>& synced) {
    using Kind = LocalChange::Kind;
    const auto& entries = scan.entries;

    std::unordered_map<std::string_view, std::size_t> recordAt;
    // An inode number may stand in two records: one of a file removed since (its removal not sent
    // yet) and one of a newer file the number was given to.
    std::unordered_multimap<std::uint64_t, std::size_t> recordWithInode;
    recordAt.reserve(synced.size());
    recordWithInode.reserve(synced.size());
    for (std::size_t i = 0; i < synced.size(); ++i) {
        recordAt.emplace(synced[i].relativePath, i);
        recordWithInode.emplace(synced[i].identity.inode, i);
    }
    std::vector<bool> seen(synced.size(), false);
    std::vector<std::size_t> recordOf(entries.size(), noRecord);
    std::vector<RecordMatch> match(entries.size(), RecordMatch::none);
    auto sameKind = [&](std::size_t record, const DiskEntry& entry) {
        return synced[record].isFolder == entry.isFolder();
    };

    // The same item where it was; then the same inode somewhere else (a move); then, at a path
    // whose item went, a new inode of the same kind (a file saved over: an edit of that file).
    // Moves are matched before replacements, so "mv a b; create a" is a move and a creation.
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (!isSent(entries[e])) continue;
        auto at = recordAt.find(entries[e].relativePath);
        if (at != recordAt.end() && sameKind(at->second, entries[e]) &&
            synced[at->second].identity.sameInode(entries[e].identity)) {
            seen[at->second] = true;
            recordOf[e] = at->second;
            match[e] = RecordMatch::samePath;
        }
    }
    // A file system hands a freed inode number to the next new file at once: an editor's save
    // (a new file renamed over the old) followed by any new file gives that file the old number,
    // and a file removed just before an editor's save gives the saved file its number. So a file
    // found by its number elsewhere is a move only when its size and date are still the record's,
    // or when neither the record's path holds a file of its kind nor the file stands at another
    // record's path; otherwise the file at a record's path is that record's new version.
    std::unordered_map<std::string_view, std::size_t> entryAt;
    entryAt.reserve(entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (isSent(entries[e])) entryAt.emplace(entries[e].relativePath, e);
    auto numberReused = [&](std::size_t record, const DiskEntry& entry) {
        if (entry.isFolder()) return false;
        const SyncedRecord& was = synced[record];
        if (entry.identity.size == was.identity.size &&
            entry.identity.modificationTimeNs == was.identity.modificationTimeNs)
            return false;
        auto atPath = entryAt.find(was.relativePath);
        if (atPath != entryAt.end() && match[atPath->second] == RecordMatch::none &&
            sameKind(record, entries[atPath->second]))
            return true;
        auto other = recordAt.find(entry.relativePath);
        return other != recordAt.end() && other->second != record && !seen[other->second] &&
               sameKind(other->second, entry);
    };
    std::unordered_map<std::string_view, std::string_view> movedFolders;  // synced path -> path now
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (!isSent(entries[e]) || match[e] != RecordMatch::none) continue;
        // Of the records with its number, one whose size and date are still the file's comes first.
        std::size_t found = noRecord;
        auto [first, last] = recordWithInode.equal_range(entries[e].identity.inode);
        for (auto with = first; with != last; ++with) {
            const std::size_t record = with->second;
            if (seen[record] || !sameKind(record, entries[e]) ||
                !synced[record].identity.sameInode(entries[e].identity) || numberReused(record, entries[e]))
                continue;
            const FileIdentity& was = synced[record].identity;
            const bool unchanged = was.size == entries[e].identity.size &&
                                   was.modificationTimeNs == entries[e].identity.modificationTimeNs;
            if (found == noRecord || unchanged) found = record;
            if (unchanged) break;
        }
        if (found != noRecord) {
            seen[found] = true;
            recordOf[e] = found;
            match[e] = RecordMatch::moved;
            if (entries[e].isFolder())
                movedFolders.emplace(synced[found].relativePath, entries[e].relativePath);
        }
    }
    // A file saved over inside a folder moved at the same time: its record is still at the
    // folder's old path.
    std::unordered_map<std::string_view, std::string_view> folderWas;  // path now -> synced path
    for (const auto& [was, now] : movedFolders) folderWas.emplace(now, was);
    auto recordFor = [&](const std::string& path) {
        auto at = recordAt.find(path);
        if (at != recordAt.end()) return at;
        auto moved = folderWas.find(parentOfRelativePath(path));
        if (moved == folderWas.end()) return at;
        std::string was(moved->second);
        was += '/';
        was += nameOfRelativePath(path);
        return recordAt.find(was);
    };
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (!isSent(entries[e]) || match[e] != RecordMatch::none) continue;
        auto at = recordFor(entries[e].relativePath);
        if (at != recordAt.end() && !seen[at->second] && sameKind(at->second, entries[e])) {
            seen[at->second] = true;
            recordOf[e] = at->second;
            match[e] = RecordMatch::replaced;
        }
    }

    std::vector<LocalChange> changes;
    auto add = [&](Kind kind, const std::string& identifier, const DiskEntry& entry,
                   const std::string& previousPath, bool contentsChanged) {
        changes.push_back({kind, identifier, entry.relativePath, previousPath, entry.isFolder(),
                           contentsChanged, entry.identity});
    };
    // Paths another item takes now (made there, or moved there): a deletion at one frees the name
    // first. Folders something was moved out of: a deletion of one comes after those moves.
    std::unordered_set<std::string_view> takenPaths;
    std::unordered_set<std::string_view> movedOutOf;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const DiskEntry& entry = entries[e];
        if (!isSent(entry)) continue;
        const bool folder = entry.isFolder();
        if (match[e] == RecordMatch::none) {
            add(Kind::created, {}, entry, {}, false);
            takenPaths.insert(entry.relativePath);
            continue;
        }
        const SyncedRecord& record = synced[recordOf[e]];
        switch (match[e]) {
            case RecordMatch::samePath:
                if (!folder && entry.identity != record.identity) {
                    add(Kind::modified, record.identifier, entry, {}, true);
                }
                break;
            case RecordMatch::replaced:
                // A folder made again under the same name keeps its item; its new inode is recorded.
                add(Kind::modified, record.identifier, entry, {}, !folder);
                break;
            case RecordMatch::moved: {
                // A rename changes the change time, never the contents: size and modification time tell.
                const bool contentsChanged =
                    !folder && (entry.identity.size != record.identity.size ||
                                entry.identity.modificationTimeNs != record.identity.modificationTimeNs);
                auto parentMove = movedFolders.find(parentOfRelativePath(record.relativePath));
                const bool carriedByParent =
                    nameOfRelativePath(record.relativePath) == nameOfRelativePath(entry.relativePath) &&
                    parentMove != movedFolders.end() &&
                    parentMove->second == parentOfRelativePath(entry.relativePath);
                if (!carriedByParent) {
                    add(Kind::moved, record.identifier, entry, record.relativePath, contentsChanged);
                    takenPaths.insert(entry.relativePath);
                    for (std::string_view above = parentOfRelativePath(record.relativePath); !above.empty();
                         above = parentOfRelativePath(above))
                        movedOutOf.insert(above);
                } else if (contentsChanged) {
                    add(Kind::modified, record.identifier, entry, {}, true);
                }
                break;
            }
            case RecordMatch::none:
                break;
        }
    }

    // A synced item whose path holds something that is never sent (a link, a pipe, a device)
    // keeps its item on the service: removing it there would lose what the user never removed.
    std::unordered_set<std::string_view> unsent;
    for (const auto& entry : entries) {
        if (isSent(entry)) continue;
        unsent.insert(entry.relativePath);
        auto at = recordAt.find(entry.relativePath);
        if (at == recordAt.end() || seen[at->second]) continue;
        seen[at->second] = true;
        const SyncedRecord& record = synced[at->second];
        changes.push_back({Kind::unsupported,
                           record.identifier,
                           record.relativePath,
                           {},
                           record.isFolder,
                           false,
                           entry.identity});
    }

    // Deletions: what the scan covered and did not find, but below what is not a folder now.
    std::unordered_set<std::string_view> unreadable(scan.unreadableFolders.begin(),
                                                    scan.unreadableFolders.end());
    auto judged = [&](std::string_view path) {
        if (!scan.folder.empty() && (path == scan.folder || !isSameOrBelow(path, scan.folder))) return false;
        for (std::string_view above = path; !above.empty(); above = parentOfRelativePath(above)) {
            if (unreadable.contains(above) || unsent.contains(above)) return false;
        }
        return true;
    };
    auto isDeleted = [&](std::size_t record) { return !seen[record] && judged(synced[record].relativePath); };
    std::vector<LocalChange> freeingNames;
    std::vector<LocalChange> deletions;
    for (std::size_t r = 0; r < synced.size(); ++r) {
        if (!isDeleted(r)) continue;
        const SyncedRecord& record = synced[r];
        auto parent = recordAt.find(parentOfRelativePath(record.relativePath));
        if (parent != recordAt.end() && parent->second != r && isDeleted(parent->second)) continue;
        LocalChange change{Kind::deleted, record.identifier, record.relativePath, {}, record.isFolder,
                           false,         record.identity};
        const bool freesName =
            takenPaths.contains(record.relativePath) && !movedOutOf.contains(record.relativePath);
        (freesName ? freeingNames : deletions).push_back(std::move(change));
    }
    changes.insert(changes.begin(), std::make_move_iterator(freeingNames.begin()),
                   std::make_move_iterator(freeingNames.end()));
    changes.insert(changes.end(), std::make_move_iterator(deletions.begin()),
                   std::make_move_iterator(deletions.end()));
    return changes;
}

}  // namespace platform::fileprovider
