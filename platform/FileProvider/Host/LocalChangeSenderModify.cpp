// Modifications: an edit, a rename or a move sent to the service in rounds, the folder move the
// service's own moves would make circular (undone here), and the service's newer version kept to
// come down instead of being overwritten.

#include <filesystem>
#include <memory>
#include <system_error>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/ContentSnapshot.h"
#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/LocalChangeSenderSupport.h"
#include "FileProvider/Host/SyncDriver.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace sending {

constexpr std::int64_t kCocoaUnsupportedChange = 3328;
// Rounds of a modification whose answer leaves fields pending (contents first, then the move,
// then the rename, one road per call).
constexpr int kModifyRounds = 4;

}  // namespace sending

// A modification under way: what is sent, and what the service's answers said so far.
struct LocalChangeSender::Modification {
    Modification(const ServiceCall& call, const ItemIdentifier& parent, HostItemRecord record)
        : call(call), parent(parent), record(std::move(record)) {}
    Modification(const Modification&) = delete;
    Modification& operator=(const Modification&) = delete;
    ~Modification() {
        if (!snapshot) return;
        std::error_code ignored;
        std::filesystem::remove(snapshot->path, ignored);
    }

    const ServiceCall& call;
    const ItemIdentifier& parent;
    // As the state had it when the call began.
    const HostItemRecord record;
    // The contents sent, when they are.
    std::optional<ContentSnapshot::Snapshot> snapshot;
    // A folder moved to another folder (see movedIntoItself()), and whether that was looked up.
    bool movesFolder = false;
    bool nestingChecked = false;
    // The fields still to send, over the service's version `base`.
    ItemFields fields;
    ItemVersion base;
    std::optional<FileProviderItem> answered;
    bool fetch = false;
    bool contentsApplied = false;
    // Listed as being sent until its answer is recorded.
    std::optional<InFlight> inFlight;

    FileIdentity identity() const { return snapshot ? snapshot->identity : call.identity; }
    ItemIdentifier newParent() const {
        return call.fields.contains(ItemFields::parentItemIdentifier) ? parent : record.parent;
    }
};

LocalChangeSender::Verdict LocalChangeSender::modify(const ServiceCall& call, const ItemIdentifier& parent) {
    const std::string key = call.identifier;
    if (backingOff(key)) return Verdict::skipped;
    auto record = state_->item(call.identifier);
    if (!record) return Verdict::skipped;
    if (auto refusal = refused_.find(call.identifier);
        refusal != refused_.end() && refusal->second == call.identity)
        return Verdict::skipped;
    Modification modification(call, parent, *record);
    // A folder moved here into one the service has meanwhile moved into it would be inside itself
    // there. The state's own record of the folders above the destination is trusted unless a
    // change run has reported folder moves the state does not reflect yet (or none has completed
    // since the start, so moves made while the host was down are not known): only then are they
    // looked up on the service, one a level. A move the service made and no run reported yet is
    // refused by the service, and looked into then.
    modification.movesFolder = record->isFolder && call.fields.contains(ItemFields::parentItemIdentifier) &&
                               parent != record->parent;
    if (modification.movesFolder &&
        (driver_->remoteRuns().completed == 0 || !driver_->folderMovesApplied())) {
        if (auto verdict = movedIntoItself(modification)) return *verdict;
        modification.nestingChecked = true;
    }
    if (auto verdict = keepTheServiceVersion(call, *record, parent)) return *verdict;
    if (call.fields.contains(ItemFields::contents) && !(modification.snapshot = snapshotOf(call, key)))
        return Verdict::skipped;
    if (auto verdict = sendRounds(modification)) return *verdict;
    return recordModified(modification);
}

std::optional<LocalChangeSender::Verdict> LocalChangeSender::movedIntoItself(
    const Modification& modification) {
    const auto nested = holdsOnTheService(modification.record.identifier, modification.parent);
    if (!nested) return Verdict::stopPass;
    if (*nested) return undoMove(modification.call, modification.record);
    return std::nullopt;
}

std::optional<LocalChangeSender::Verdict> LocalChangeSender::keepTheServiceVersion(
    const ServiceCall& call, HostItemRecord record, const ItemIdentifier& parent) {
    if (!call.fields.contains(ItemFields::contents) || !record.needsDownload()) return std::nullopt;
    if (record.path && *record.path != call.relativePath) {
        // Moved as well: the service's version would come down where the item was, beside the
        // moved file. It may hold these very contents (sent by a host killed before it recorded
        // the answer): then it is no other device's edit, and only the move is left to send.
        const auto same = holdsTheServiceVersion(call, record);
        if (!same) return Verdict::stopPass;
        if (*same) {
            log("modify " + call.relativePath + ": the service already holds these contents");
            record.downloadedContentVersion = record.contentTag();
            state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
            ServiceCall rest = call;
            rest.fields.remove(ItemFields::contents);
            return modify(rest, parent);
        }
    }
    // The service moved on from the version this copy was made from (another device's edit, made
    // while this host was down or while the file waited to be quiet; a change run has just told):
    // sending the contents would overwrite it. Both are kept: the download compares the two,
    // adopts the local file when it holds the same, and otherwise moves it beside under a conflict
    // name (then sent as a new item) before placing the service's.
    log("modify " + call.relativePath + ": the service has another version; keeping both");
    keepForDownload(record);
    // Moved as well: the service's version comes down where the item was, and the local file, no
    // longer claimed by the record, is sent from its new place as a new item.
    if (record.path && *record.path != call.relativePath) lookAgain(call.relativePath, {});
    return Verdict::done;
}

std::optional<LocalChangeSender::Verdict> LocalChangeSender::sendRounds(Modification& modification) {
    const ServiceCall& call = modification.call;
    const HostItemRecord& record = modification.record;
    const FileIdentity identity = modification.identity();
    FileProviderItem item(record.identifier, modification.newParent(),
                          ReplicaFolder::split(call.relativePath).second);
    item.contentType =
        record.isFolder ? std::string(kFolderContentType) : std::string("application/octet-stream");
    if (!record.isFolder) item.documentSize = std::optional<std::int64_t>(identity.size);
    item.contentModificationDate = std::optional<foundation::Date>(dateOf(identity.modificationTimeNs));

    modification.fields = call.fields;
    modification.base = record.version;
    modification.inFlight.emplace(startInFlight(item));
    for (int round = 0; round < sending::kModifyRounds && !modification.fields.isEmpty(); ++round) {
        auto answer = std::make_shared<Awaited<CallResult>>();
        std::optional<std::filesystem::path> contents;
        if (modification.snapshot && modification.fields.contains(ItemFields::contents))
            contents = modification.snapshot->path;
        extension_->modifyItem(item, modification.base, modification.fields, contents, ModifyItemOptions{},
                               Request::system(),
                               [answer](std::optional<FileProviderItem> changed, ItemFields pending,
                                        bool refetch, ErrorPtr error) {
                                   answer->set({std::move(changed), pending, refetch, std::move(error)});
                               });
        auto result = answer->wait([this] { return driver_->isStopping(); });
        if (!result) {
            modification.snapshot.reset();  // left to the unanswered call, as a creation's (see Creation)
            return Verdict::stopPass;
        }
        if (result->error) {
            if (result->error->is(foundation::kCocoaErrorDomain, sending::kCocoaUnsupportedChange)) {
                log("modify " + call.relativePath + ": the extension cannot apply " +
                    std::to_string(modification.fields.rawValue()) + "; dropped");
                break;
            }
            return refusedRound(modification, result->error, round == 0);
        }
        if (result->item) {
            modification.answered = result->item;
            if (result->item->itemVersion) modification.base = *result->item->itemVersion;
        }
        modification.fetch = modification.fetch || result->fetch;
        // Fields already sent are not sent again, whatever the answer says.
        const ItemFields sent = modification.fields;
        modification.fields = ItemFields(result->pending.rawValue() & sending::kSentFields & sent.rawValue());
        modification.contentsApplied =
            modification.contentsApplied ||
            (sent.contains(ItemFields::contents) && !modification.fields.contains(ItemFields::contents));
        if (modification.fields.contains(ItemFields::contents) && !modification.snapshot)
            modification.fields.remove(ItemFields::contents);
    }
    return std::nullopt;
}

LocalChangeSender::Verdict LocalChangeSender::refusedRound(Modification& modification, const ErrorPtr& error,
                                                           bool first) {
    const HostItemRecord& record = modification.record;
    if (modification.movesFolder && !modification.nestingChecked && first &&
        !isFileProvider(error, FileProviderErrorCode::notAuthenticated) &&
        !isFileProvider(error, FileProviderErrorCode::serverUnreachable))
        if (auto verdict = movedIntoItself(modification)) return *verdict;
    // An earlier round was applied, and moved the service's version on: that is recorded, so the
    // retry sends only the rest and our own version never reads as another's edit.
    if (modification.base != record.version) {
        HostItemRecord applied = record;
        applied.version = modification.base;
        if (modification.contentsApplied) {
            applied.identity = modification.identity();
            applied.downloadedContentVersion =
                modification.fetch ? std::nullopt : std::optional(applied.contentTag());
        }
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(applied); });
        driver_->noteChangedHere(applied.identifier);
    }
    return failed(modification.call, modification.call.identifier, error, modification.parent);
}

LocalChangeSender::Verdict LocalChangeSender::recordModified(Modification& modification) {
    const ServiceCall& call = modification.call;
    const HostItemRecord& record = modification.record;
    const auto [parentPath, name] = ReplicaFolder::split(call.relativePath);
    std::string path = call.relativePath;
    HostItemRecord updated = record;
    if (const auto& answered = modification.answered) {
        if (answered->filename != name && !answered->filename.empty()) {
            const std::string renamed = ReplicaFolder::join(parentPath, answered->filename);
            try {
                replica_->rename(path, renamed);
                path = renamed;
            } catch (const std::exception& e) {
                log("cannot rename " + path + " to " + answered->filename + ": " + e.what());
            }
        }
        if (auto date = contentDateOf(*answered)) updated.contentModificationTimeNs = date;
    }
    updated.version = modification.base;
    updated.parent = modification.newParent();
    updated.name = ReplicaFolder::split(path).second;
    updated.path = path;
    if (record.isFolder || !modification.snapshot) {
        if (auto found = replica_->identity(path)) {
            // Only a rename or a move was sent: the identity the scan saw (which may have changed
            // since) stays the merge base, so a later edit is still found.
            updated.identity = path == call.relativePath ? call.identity : *found;
        }
    } else {
        updated.identity = modification.identity();
    }
    // The disk holds what was sent, or else what it held before: an answer to a rename or a move
    // may carry another device's edit, which then comes down to the new place.
    if (modification.fetch)
        updated.downloadedContentVersion.reset();
    else if (modification.contentsApplied)
        updated.downloadedContentVersion = updated.contentTag();
    else
        updated.downloadedContentVersion = record.downloadedContentVersion;
    updated.dirtyFields = ItemFields();
    updated.lastError.clear();
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (record.path != path) t.move(updated.identifier, updated.parent, updated.name, path);
        t.put(updated);
    });
    if (record.path != path) stateMoved(*record.path, path);
    driver_->noteChangedHere(updated.identifier);
    retries_.erase(call.identifier);
    retryCount_ = retries_.size();
    refused_.erase(call.identifier);
    if (updated.needsDownload()) driver_->downloadNow(updated.identifier);
    {
        std::lock_guard lock(mutex_);
        ++statistics_.modifications;
    }
    driver_->noteProgress();
    return Verdict::done;
}

LocalChangeSender::Verdict LocalChangeSender::undoMove(const ServiceCall& call,
                                                       const HostItemRecord& record) {
    // Moved here into a folder the service has meanwhile moved into this one: applied on both
    // sides, each would be inside the other. The service's move stands; this one is undone on disk
    // (everything in the folder goes back with it), and the service's comes down.
    auto [parent, name] = ReplicaFolder::split(*record.path);
    std::string back = *record.path;
    try {
        if (replica_->status(back)) back = ReplicaFolder::join(parent, replica_->conflictName(parent, name));
        replica_->rename(call.relativePath, back);
    } catch (const std::exception& e) {
        log("cannot move " + call.relativePath + " back: " + e.what());
        backOff(call.identifier, pathsOf(call));
        return Verdict::skipped;
    }
    log("kept the service's move: " + call.relativePath + " would be inside itself there; moved back to " +
        back);
    // An earlier attempt the service refused left its reason: nothing waits to be sent now.
    if (!record.lastError.empty() || !record.dirtyFields.isEmpty()) {
        HostItemRecord settled = record;
        settled.lastError.clear();
        settled.dirtyFields = ItemFields();
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(settled); });
    }
    // Compared again where it is now (under a name of its own when its place was taken).
    lookAgain(back, call.relativePath);
    driver_->signalChanges();
    return Verdict::done;
}

void LocalChangeSender::keepForDownload(HostItemRecord record,
                                        const std::optional<FileProviderItem>& current) {
    // The record no longer claims what is on disk: the download treats whatever it finds at the
    // path as the user's (adopted when equal, kept beside when not), and nothing here sends it
    // until then.
    record.identity.reset();
    record.downloadedContentVersion.reset();
    if (current) {
        if (current->itemVersion) record.version = *current->itemVersion;
        if (auto date = contentDateOf(*current)) record.contentModificationTimeNs = date;
    }
    record.dirtyFields = ItemFields();
    record.lastError.clear();
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
    driver_->noteChangedHere(record.identifier);
    driver_->downloadNow(record.identifier);
}

}  // namespace platform::fileprovider
