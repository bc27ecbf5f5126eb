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

// One comparison of a scan with the synced records, step by step: each entry of the scan is
// matched with the record it stands for (at its path, by its inode elsewhere, or saved over at a
// record's path), then the changes are told from the matches, the records at whose path stands
// something never sent, and the records nothing matched. Every step is linear in the entries and
// the records.
class Comparison {
public:
    using Kind = LocalChange::Kind;

    Comparison(const DiskScan& scan, const std::vector<SyncedRecord>& synced)
        : scan_(scan),
          entries_(scan.entries),
          synced_(synced),
          seen_(synced.size(), false),
          recordOf_(scan.entries.size(), noRecord),
          match_(scan.entries.size(), RecordMatch::none) {
        indexRecords();
    }

    std::vector<LocalChange> changes() {
        matchInPlace();
        matchMoves();
        matchSavedOver();
        addMatched();
        addUnsupported();
        addDeletions();
        return std::move(changes_);
    }

private:
    void indexRecords();
    // The same item where it was.
    void matchInPlace();
    // The same inode somewhere else: a move.
    void matchMoves();
    // Whether the record's inode number, found at `entry`, was given to another file since.
    bool numberReused(std::size_t record, const DiskEntry& entry) const;
    // At a path whose item went, a new inode of the same kind: a file saved over, an edit of it.
    void matchSavedOver();
    // The record that a path stands for: at the path itself, or at it in a folder moved meanwhile.
    std::unordered_map<std::string_view, std::size_t>::const_iterator recordFor(
        const std::string& path) const;
    // Creations, edits and moves of what the scan found.
    void addMatched();
    void addMoved(const DiskEntry& entry, const SyncedRecord& record);
    // Records whose path holds something never sent (a link, a pipe, a device).
    void addUnsupported();
    // Records nothing matched, where the scan looked; a deletion that frees a name first.
    void addDeletions();
    // Whether the record's path was looked at by the scan, and is not below something unread or
    // never sent.
    bool judged(std::string_view path) const;
    bool sameKind(std::size_t record, const DiskEntry& entry) const {
        return synced_[record].isFolder == entry.isFolder();
    }
    void add(Kind kind, const std::string& identifier, const DiskEntry& entry,
             const std::string& previousPath, bool contentsChanged) {
        changes_.push_back({kind, identifier, entry.relativePath, previousPath, entry.isFolder(),
                            contentsChanged, entry.identity});
    }

    const DiskScan& scan_;
    const std::vector<DiskEntry>& entries_;
    const std::vector<SyncedRecord>& synced_;

    std::unordered_map<std::string_view, std::size_t> recordAt_;
    // An inode number may stand in two records: one of a file removed since (its removal not sent
    // yet) and one of a newer file the number was given to.
    std::unordered_multimap<std::uint64_t, std::size_t> recordWithInode_;
    std::unordered_map<std::string_view, std::size_t> entryAt_;
    std::vector<bool> seen_;
    std::vector<std::size_t> recordOf_;
    std::vector<RecordMatch> match_;
    std::unordered_map<std::string_view, std::string_view> movedFolders_;  // synced path -> path now
    std::unordered_map<std::string_view, std::string_view> folderWas_;     // path now -> synced path

    std::vector<LocalChange> changes_;
    // Paths another item takes now (made there, or moved there): a deletion at one frees the name
    // first. Folders something was moved out of: a deletion of one comes after those moves.
    std::unordered_set<std::string_view> takenPaths_;
    std::unordered_set<std::string_view> movedOutOf_;
    std::unordered_set<std::string_view> unsent_;
    std::unordered_set<std::string_view> unreadable_;
};

void Comparison::indexRecords() {
    recordAt_.reserve(synced_.size());
    recordWithInode_.reserve(synced_.size());
    for (std::size_t i = 0; i < synced_.size(); ++i) {
        recordAt_.emplace(synced_[i].relativePath, i);
        recordWithInode_.emplace(synced_[i].identity.inode, i);
    }
    entryAt_.reserve(entries_.size());
    for (std::size_t e = 0; e < entries_.size(); ++e)
        if (isSent(entries_[e])) entryAt_.emplace(entries_[e].relativePath, e);
    unreadable_.insert(scan_.unreadableFolders.begin(), scan_.unreadableFolders.end());
}

// Moves are matched before replacements, so "mv a b; create a" is a move and a creation.
void Comparison::matchInPlace() {
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        if (!isSent(entries_[e])) continue;
        auto at = recordAt_.find(entries_[e].relativePath);
        if (at != recordAt_.end() && sameKind(at->second, entries_[e]) &&
            synced_[at->second].identity.sameInode(entries_[e].identity)) {
            seen_[at->second] = true;
            recordOf_[e] = at->second;
            match_[e] = RecordMatch::samePath;
        }
    }
}

// A file system hands a freed inode number to the next new file at once: an editor's save (a new
// file renamed over the old) followed by any new file gives that file the old number, and a file
// removed just before an editor's save gives the saved file its number. So a file found by its
// number elsewhere is a move only when its size and date are still the record's, or when neither
// the record's path holds a file of its kind nor the file stands at another record's path;
// otherwise the file at a record's path is that record's new version.
bool Comparison::numberReused(std::size_t record, const DiskEntry& entry) const {
    if (entry.isFolder()) return false;
    const SyncedRecord& was = synced_[record];
    if (entry.identity.size == was.identity.size &&
        entry.identity.modificationTimeNs == was.identity.modificationTimeNs)
        return false;
    auto atPath = entryAt_.find(was.relativePath);
    if (atPath != entryAt_.end() && match_[atPath->second] == RecordMatch::none &&
        sameKind(record, entries_[atPath->second]))
        return true;
    auto other = recordAt_.find(entry.relativePath);
    return other != recordAt_.end() && other->second != record && !seen_[other->second] &&
           sameKind(other->second, entry);
}

void Comparison::matchMoves() {
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        if (!isSent(entries_[e]) || match_[e] != RecordMatch::none) continue;
        // Of the records with its number, one whose size and date are still the file's comes first.
        std::size_t found = noRecord;
        auto [first, last] = recordWithInode_.equal_range(entries_[e].identity.inode);
        for (auto with = first; with != last; ++with) {
            const std::size_t record = with->second;
            if (seen_[record] || !sameKind(record, entries_[e]) ||
                !synced_[record].identity.sameInode(entries_[e].identity) ||
                numberReused(record, entries_[e]))
                continue;
            const FileIdentity& was = synced_[record].identity;
            const bool unchanged = was.size == entries_[e].identity.size &&
                                   was.modificationTimeNs == entries_[e].identity.modificationTimeNs;
            if (found == noRecord || unchanged) found = record;
            if (unchanged) break;
        }
        if (found == noRecord) continue;
        seen_[found] = true;
        recordOf_[e] = found;
        match_[e] = RecordMatch::moved;
        if (entries_[e].isFolder())
            movedFolders_.emplace(synced_[found].relativePath, entries_[e].relativePath);
    }
    for (const auto& [was, now] : movedFolders_) folderWas_.emplace(now, was);
}

// A file saved over inside a folder moved at the same time has its record still at the folder's
// old path.
std::unordered_map<std::string_view, std::size_t>::const_iterator Comparison::recordFor(
    const std::string& path) const {
    auto at = recordAt_.find(path);
    if (at != recordAt_.end()) return at;
    auto moved = folderWas_.find(parentOfRelativePath(path));
    if (moved == folderWas_.end()) return at;
    std::string was(moved->second);
    was += '/';
    was += nameOfRelativePath(path);
    return recordAt_.find(was);
}

void Comparison::matchSavedOver() {
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        if (!isSent(entries_[e]) || match_[e] != RecordMatch::none) continue;
        auto at = recordFor(entries_[e].relativePath);
        if (at != recordAt_.end() && !seen_[at->second] && sameKind(at->second, entries_[e])) {
            seen_[at->second] = true;
            recordOf_[e] = at->second;
            match_[e] = RecordMatch::replaced;
        }
    }
}

void Comparison::addMatched() {
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        const DiskEntry& entry = entries_[e];
        if (!isSent(entry)) continue;
        if (match_[e] == RecordMatch::none) {
            add(Kind::created, {}, entry, {}, false);
            takenPaths_.insert(entry.relativePath);
            continue;
        }
        const SyncedRecord& record = synced_[recordOf_[e]];
        switch (match_[e]) {
            case RecordMatch::samePath:
                if (!entry.isFolder() && entry.identity != record.identity)
                    add(Kind::modified, record.identifier, entry, {}, true);
                break;
            case RecordMatch::replaced:
                // A folder made again under the same name keeps its item; its new inode is recorded.
                add(Kind::modified, record.identifier, entry, {}, !entry.isFolder());
                break;
            case RecordMatch::moved:
                addMoved(entry, record);
                break;
            case RecordMatch::none:
                break;
        }
    }
}

void Comparison::addMoved(const DiskEntry& entry, const SyncedRecord& record) {
    // A rename changes the change time, never the contents: size and modification time tell.
    const bool contentsChanged =
        !entry.isFolder() && (entry.identity.size != record.identity.size ||
                              entry.identity.modificationTimeNs != record.identity.modificationTimeNs);
    // What a moved folder holds moves with it: no change of its own unless it changed too.
    auto parentMove = movedFolders_.find(parentOfRelativePath(record.relativePath));
    const bool carriedByParent =
        nameOfRelativePath(record.relativePath) == nameOfRelativePath(entry.relativePath) &&
        parentMove != movedFolders_.end() && parentMove->second == parentOfRelativePath(entry.relativePath);
    if (carriedByParent) {
        if (contentsChanged) add(Kind::modified, record.identifier, entry, {}, true);
        return;
    }
    add(Kind::moved, record.identifier, entry, record.relativePath, contentsChanged);
    takenPaths_.insert(entry.relativePath);
    for (std::string_view above = parentOfRelativePath(record.relativePath); !above.empty();
         above = parentOfRelativePath(above))
        movedOutOf_.insert(above);
}

// A synced item whose path holds something that is never sent (a link, a pipe, a device) keeps
// its item on the service: removing it there would lose what the user never removed.
void Comparison::addUnsupported() {
    for (const auto& entry : entries_) {
        if (isSent(entry)) continue;
        unsent_.insert(entry.relativePath);
        auto at = recordAt_.find(entry.relativePath);
        if (at == recordAt_.end() || seen_[at->second]) continue;
        seen_[at->second] = true;
        const SyncedRecord& record = synced_[at->second];
        changes_.push_back({Kind::unsupported,
                            record.identifier,
                            record.relativePath,
                            {},
                            record.isFolder,
                            false,
                            entry.identity});
    }
}

bool Comparison::judged(std::string_view path) const {
    if (!scan_.folder.empty() && (path == scan_.folder || !isSameOrBelow(path, scan_.folder))) return false;
    for (std::string_view above = path; !above.empty(); above = parentOfRelativePath(above)) {
        if (unsent_.contains(above) || unreadable_.contains(above)) return false;
    }
    return true;
}

// What the scan covered and did not find, but not below what is not a folder now; a deleted
// folder once rather than each item it held. A deletion whose name another item takes now (at
// the record's path, or there after the moves of folders above it) comes first.
void Comparison::addDeletions() {
    auto isDeleted = [&](std::size_t record) {
        return !seen_[record] && judged(synced_[record].relativePath);
    };
    std::vector<LocalChange> freeingNames;
    std::vector<LocalChange> deletions;
    for (std::size_t r = 0; r < synced_.size(); ++r) {
        if (!isDeleted(r)) continue;
        const SyncedRecord& record = synced_[r];
        auto parent = recordAt_.find(parentOfRelativePath(record.relativePath));
        if (parent != recordAt_.end() && parent->second != r && isDeleted(parent->second)) continue;
        LocalChange change{Kind::deleted, record.identifier, record.relativePath, {}, record.isFolder,
                           false,         record.identity};
        const bool freesName = (takenPaths_.contains(record.relativePath) ||
                                takenPaths_.contains(pathAfterMoves(record.relativePath, movedFolders_))) &&
                               !movedOutOf_.contains(record.relativePath);
        (freesName ? freeingNames : deletions).push_back(std::move(change));
    }
    changes_.insert(changes_.begin(), std::make_move_iterator(freeingNames.begin()),
                    std::make_move_iterator(freeingNames.end()));
    changes_.insert(changes_.end(), std::make_move_iterator(deletions.begin()),
                    std::make_move_iterator(deletions.end()));
}

}  // namespace

std::vector<LocalChange> localChanges(const DiskScan& scan, const std::vector<SyncedRecord>& synced) {
    return Comparison(scan, synced).changes();
}

}  // namespace platform::fileprovider
