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

LocalChangeSender::Verdict LocalChangeSender::modify(const ServiceCall& call, const ItemIdentifier& parent) {
    const std::string key = call.identifier;
    if (backingOff(key)) return Verdict::skipped;
    auto record = state_->item(call.identifier);
    if (!record) return Verdict::skipped;
    if (auto refusal = refused_.find(call.identifier);
        refusal != refused_.end() && refusal->second == call.identity)
        return Verdict::skipped;
    // A folder moved here into one the service has meanwhile moved into it would be inside itself
    // there. The state's own record of the folders above the destination is trusted unless a
    // change run has reported folder moves the state does not reflect yet (or none has completed
    // since the start, so moves made while the host was down are not known): only then are they
    // looked up on the service, one a level. A move the service made and no run reported yet is
    // refused by the service, and looked into then.
    const bool movesFolder = record->isFolder && call.fields.contains(ItemFields::parentItemIdentifier) &&
                             parent != record->parent;
    bool nestingChecked = false;
    if (movesFolder && (driver_->remoteRuns().completed == 0 || !driver_->folderMovesApplied())) {
        const auto nested = holdsOnTheService(record->identifier, parent);
        if (!nested) return Verdict::stopPass;
        if (*nested) return undoMove(call, *record);
        nestingChecked = true;
    }

    if (call.fields.contains(ItemFields::contents) && record->needsDownload() && record->path &&
        *record->path != call.relativePath) {
        // Moved as well: the service's version would come down where the item was, beside the
        // moved file. It may hold these very contents (sent by a host killed before it recorded
        // the answer): then it is no other device's edit, and only the move is left to send.
        const auto same = holdsTheServiceVersion(call, *record);
        if (!same) return Verdict::stopPass;
        if (*same) {
            log("modify " + call.relativePath + ": the service already holds these contents");
            record->downloadedContentVersion = record->contentTag();
            state_->write([&](HostStateDatabase::Transaction& t) { t.put(*record); });
            ServiceCall rest = call;
            rest.fields.remove(ItemFields::contents);
            return modify(rest, parent);
        }
    }
    if (call.fields.contains(ItemFields::contents) && record->needsDownload()) {
        // The service moved on from the version this copy was made from (another device's edit,
        // made while this host was down or while the file waited to be quiet; a change run has
        // just told): sending the contents would overwrite it. Both are kept: the download
        // compares the two, adopts the local file when it holds the same, and otherwise moves it
        // beside under a conflict name (then sent as a new item) before placing the service's.
        log("modify " + call.relativePath + ": the service has another version; keeping both");
        keepForDownload(*record);
        // Moved as well: the service's version comes down where the item was, and the local
        // file, no longer claimed by the record, is sent from its new place as a new item.
        if (record->path && *record->path != call.relativePath) lookAgain(call.relativePath, {});
        return Verdict::done;
    }

    std::optional<ContentSnapshot::Snapshot> snapshot;
    if (call.fields.contains(ItemFields::contents) && !(snapshot = snapshotOf(call, key)))
        return Verdict::skipped;
    struct Cleanup {
        std::optional<ContentSnapshot::Snapshot>& snapshot;
        ~Cleanup() {
            if (!snapshot) return;
            std::error_code ignored;
            std::filesystem::remove(snapshot->path, ignored);
        }
    } cleanup{snapshot};

    const FileIdentity identity = snapshot ? snapshot->identity : call.identity;
    const auto [parentPath, name] = ReplicaFolder::split(call.relativePath);
    const ItemIdentifier newParent =
        call.fields.contains(ItemFields::parentItemIdentifier) ? parent : record->parent;
    FileProviderItem item(record->identifier, newParent, name);
    item.contentType =
        record->isFolder ? std::string(kFolderContentType) : std::string("application/octet-stream");
    if (!record->isFolder) item.documentSize = std::optional<std::int64_t>(identity.size);
    item.contentModificationDate =
        std::optional<foundation::Date>(sending::dateOf(identity.modificationTimeNs));

    ItemFields fields = call.fields;
    ItemVersion base = record->version;
    std::optional<FileProviderItem> answered;
    bool fetch = false;
    bool contentsApplied = false;
    const InFlight inFlight = startInFlight(item);
    for (int round = 0; round < sending::kModifyRounds && !fields.isEmpty(); ++round) {
        auto answer = std::make_shared<Awaited<CallResult>>();
        std::optional<std::filesystem::path> contents;
        if (snapshot && fields.contains(ItemFields::contents)) contents = snapshot->path;
        extension_->modifyItem(item, base, fields, contents, ModifyItemOptions{}, Request::system(),
                               [answer](std::optional<FileProviderItem> changed, ItemFields pending,
                                        bool refetch, ErrorPtr error) {
                                   answer->set({std::move(changed), pending, refetch, std::move(error)});
                               });
        auto result = answer->wait([this] { return driver_->isStopping(); });
        if (!result) {
            snapshot.reset();  // left to the unanswered call, as a creation's (see Creation)
            return Verdict::stopPass;
        }
        if (result->error) {
            if (result->error->is(foundation::kCocoaErrorDomain, sending::kCocoaUnsupportedChange)) {
                log("modify " + call.relativePath + ": the extension cannot apply " +
                    std::to_string(fields.rawValue()) + "; dropped");
                break;
            }
            if (movesFolder && !nestingChecked && round == 0 &&
                !isFileProvider(result->error, FileProviderErrorCode::notAuthenticated) &&
                !isFileProvider(result->error, FileProviderErrorCode::serverUnreachable)) {
                const auto nested = holdsOnTheService(record->identifier, parent);
                if (!nested) return Verdict::stopPass;
                if (*nested) return undoMove(call, *record);
            }
            // An earlier round was applied, and moved the service's version on: that is recorded,
            // so the retry sends only the rest and our own version never reads as another's edit.
            if (base != record->version) {
                HostItemRecord applied = *record;
                applied.version = base;
                if (contentsApplied) {
                    applied.identity = identity;
                    applied.downloadedContentVersion =
                        fetch ? std::nullopt : std::optional(applied.contentTag());
                }
                state_->write([&](HostStateDatabase::Transaction& t) { t.put(applied); });
                driver_->noteChangedHere(applied.identifier);
            }
            return failed(call, key, result->error, parent);
        }
        if (result->item) {
            answered = result->item;
            if (result->item->itemVersion) base = *result->item->itemVersion;
        }
        fetch = fetch || result->fetch;
        // Fields already sent are not sent again, whatever the answer says.
        const ItemFields sent = fields;
        fields = ItemFields(result->pending.rawValue() & sending::kSentFields & sent.rawValue());
        contentsApplied = contentsApplied ||
                          (sent.contains(ItemFields::contents) && !fields.contains(ItemFields::contents));
        if (fields.contains(ItemFields::contents) && !snapshot) fields.remove(ItemFields::contents);
    }

    std::string path = call.relativePath;
    HostItemRecord updated = *record;
    if (answered) {
        if (answered->filename != name && !answered->filename.empty()) {
            const std::string renamed = ReplicaFolder::join(parentPath, answered->filename);
            try {
                replica_->rename(path, renamed);
                path = renamed;
            } catch (const std::exception& e) {
                log("cannot rename " + path + " to " + answered->filename + ": " + e.what());
            }
        }
        if (answered->itemVersion) updated.version = *answered->itemVersion;
        if (auto date = sending::contentDateOf(*answered)) updated.contentModificationTimeNs = date;
    }
    updated.version = base;
    updated.parent = newParent;
    updated.name = ReplicaFolder::split(path).second;
    updated.path = path;
    if (record->isFolder || !snapshot) {
        if (auto found = replica_->identity(path)) {
            // Only a rename or a move was sent: the identity the scan saw (which may have changed
            // since) stays the merge base, so a later edit is still found.
            updated.identity = path == call.relativePath ? call.identity : *found;
        }
    } else {
        updated.identity = identity;
    }
    // The disk holds what was sent, or else what it held before: an answer to a rename or a move
    // may carry another device's edit, which then comes down to the new place.
    if (fetch)
        updated.downloadedContentVersion.reset();
    else if (contentsApplied)
        updated.downloadedContentVersion = updated.contentTag();
    else
        updated.downloadedContentVersion = record->downloadedContentVersion;
    updated.dirtyFields = ItemFields();
    updated.lastError.clear();
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (record->path != path) t.move(updated.identifier, updated.parent, updated.name, path);
        t.put(updated);
    });
    if (record->path != path) stateMoved(*record->path, path);
    driver_->noteChangedHere(updated.identifier);
    retries_.erase(key);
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
        if (auto date = sending::contentDateOf(*current)) record.contentModificationTimeNs = date;
    }
    record.dirtyFields = ItemFields();
    record.lastError.clear();
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
    driver_->noteChangedHere(record.identifier);
    driver_->downloadNow(record.identifier);
}

}  // namespace platform::fileprovider
