// Creations: a folder or a file sent as new (files several at once, each journaled before its
// call), and a creation the service may already hold: one resumed after a stop that lost its
// answer, and one refused because the name is taken.

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/ContentSnapshot.h"
#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/LocalChangeSenderSupport.h"
#include "FileProvider/Host/SyncDriver.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

LocalChangeSender::Verdict LocalChangeSender::create(const ServiceCall& call, const ItemIdentifier& parent) {
    auto creation = startCreation(call, parent);
    if (!creation) return Verdict::skipped;
    return finishCreation(*creation);
}

std::unique_ptr<LocalChangeSender::Creation> LocalChangeSender::startCreation(const ServiceCall& call,
                                                                              const ItemIdentifier& parent) {
    const std::string key = "path:" + call.relativePath;
    if (backingOff(key)) return nullptr;
    if (auto kept = state_->item(call.identifier); kept && kept->excluded &&
                                                   kept->identity == call.identity &&
                                                   kept->name == call.filename && kept->parent == parent)
        return nullptr;  // refused as it is; a change or a rename sends it again

    std::optional<ContentSnapshot::Snapshot> snapshot;
    if (!call.isFolder && !(snapshot = snapshotOf(call, key))) return nullptr;
    auto creation = std::make_unique<Creation>();
    creation->call = call;
    creation->parent = parent;
    creation->key = key;
    creation->snapshot = std::move(snapshot);
    const FileIdentity identity = creation->snapshot ? creation->snapshot->identity : call.identity;
    creation->identity = identity;
    FileProviderItem item(call.identifier, parent, call.filename);
    item.contentType =
        call.isFolder ? std::string(kFolderContentType) : std::string("application/octet-stream");
    if (!call.isFolder) item.documentSize = std::optional<std::int64_t>(identity.size);
    item.creationDate = std::optional<foundation::Date>(dateOf(identity.modificationTimeNs));
    item.contentModificationDate = std::optional<foundation::Date>(dateOf(identity.modificationTimeNs));

    if (creation->snapshot) {
        // Journaled before the call: a host killed before it records the answer knows at its next
        // start that an item the service holds at this path may be this file as it was sent.
        try {
            const auto& copy = creation->snapshot->path;
            ReplicaFolder::Handle folder(
                ::open(copy.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder)
                throw foundation::Error(foundation::kPosixErrorDomain, errno,
                                        "Cannot open the temporary folder");
            const HostStateDatabase::CreationUnderWay journaled{
                call.relativePath, parent, call.filename, identity,
                ReplicaFolder::digest(folder.get(), copy.filename().string())};
            state_->write([&](HostStateDatabase::Transaction& t) { t.beginCreation(journaled); });
        } catch (const std::exception& e) {
            log("cannot send " + call.relativePath + ": " + e.what());
            backOff(key, pathsOf(call));
            return nullptr;
        }
    }
    std::optional<std::filesystem::path> contents;
    if (creation->snapshot) contents = creation->snapshot->path;
    creation->inFlight.emplace(startInFlight(item));
    CreateItemOptions options;
    options.mayAlreadyExist = isImported(call.identity.inode);
    extension_->createItem(item, call.fields, contents, options, Request::system(),
                           [answer = creation->answer](std::optional<FileProviderItem> created,
                                                       ItemFields pending, bool fetch, ErrorPtr error) {
                               answer->set({std::move(created), pending, fetch, std::move(error)});
                           });
    creation->issued = true;
    return creation;
}

LocalChangeSender::Verdict LocalChangeSender::finishCreation(Creation& creation) {
    const ServiceCall& call = creation.call;
    const ItemIdentifier& parent = creation.parent;
    const std::string& key = creation.key;
    const FileIdentity identity = creation.identity;
    auto result = creation.answer->wait([this] { return driver_->isStopping(); });
    if (!result) return Verdict::stopPass;
    importAnswered(call.identity.inode);
    auto endJournal = [&] {
        state_->write([&](HostStateDatabase::Transaction& t) { t.endCreation(call.relativePath); });
    };
    if (result->error) {
        // A refusal says the service made nothing of the file. Any other failure (a connection
        // lost, a time-out) may have come after it did: the journal stays, and the next attempt
        // looks for the service's item first.
        if (isFileProvider(result->error, FileProviderErrorCode::filenameCollision) ||
            isFileProvider(result->error, FileProviderErrorCode::excludedFromSync) ||
            isFileProvider(result->error, FileProviderErrorCode::noSuchItem))
            endJournal();
        return failed(call, key, result->error, parent);
    }
    if (!result->item) {
        endJournal();
        log("created nothing for " + call.relativePath);
        return Verdict::skipped;
    }
    const FileProviderItem& created = *result->item;
    std::string path = call.relativePath;
    if (created.filename != call.filename) {
        // The service holds it under another name (a conflict name): the disk follows.
        const std::string renamed = ReplicaFolder::join(ReplicaFolder::split(path).first, created.filename);
        try {
            replica_->rename(path, renamed);
            path = renamed;
        } catch (const std::exception& e) {
            log("cannot rename " + path + " to " + created.filename + ": " + e.what());
        }
    }
    HostItemRecord record = state_->item(created.itemIdentifier).value_or(HostItemRecord{});
    const auto previousPath = record.path;
    record.identifier = created.itemIdentifier;
    record.parent = parent;
    record.name = ReplicaFolder::split(path).second;
    record.path = path;
    record.isFolder = call.isFolder;
    if (created.itemVersion) record.version = *created.itemVersion;
    record.contentModificationTimeNs = contentDateOf(created);
    if (call.isFolder) {
        record.identity = replica_->identity(path).value_or(identity);
    } else if (auto found = replica_->identity(path);
               path != call.relativePath && found && found->size == identity.size &&
               found->modificationTimeNs == identity.modificationTimeNs) {
        // Our own rename changed only its change time.
        record.identity = found;
    } else {
        record.identity = identity;
    }
    record.downloadedContentVersion = record.contentTag();
    record.dirtyFields = ItemFields(result->pending.rawValue() & sending::kSentFields);
    record.lastError.clear();
    record.excluded = false;
    record.excludedReason.clear();
    state_->write([&](HostStateDatabase::Transaction& t) {
        t.remove(call.identifier);
        t.endCreation(call.relativePath);
        if (previousPath && *previousPath != path)
            t.move(record.identifier, record.parent, record.name, path);
        t.put(record);
    });
    if (previousPath && *previousPath != path) stateMoved(*previousPath, path);
    retries_.erase(key);
    retryCount_ = retries_.size();
    {
        std::lock_guard lock(mutex_);
        ++statistics_.creations;
    }
    driver_->noteProgress();
    return Verdict::done;
}

std::optional<LocalChangeSender::Verdict> LocalChangeSender::resumeCreation(
    const ServiceCall& call, const ItemIdentifier& parent,
    const HostStateDatabase::CreationUnderWay& journaled, std::map<ItemIdentifier, FolderListing>& listings) {
    if (journaled.parent != parent || journaled.name != call.filename) return std::nullopt;
    // The service may hold this very file, as it was sent: created again, it would stand beside
    // it as a copy (the user's edits since make the two differ). The service's item of that name,
    // if any, is recorded instead, and its download compares its contents with the journal's.
    // Many creations of one folder may wait so (a burst of files refused over quota): the folder
    // is listed once for all of them.
    auto listing = listings.find(parent);
    if (listing == listings.end()) {
        ErrorPtr error;
        auto items = itemsIn(parent, error);
        if (!items && !error) return Verdict::stopPass;
        listing = listings.emplace(parent, FolderListing{std::move(items), std::move(error)}).first;
    }
    if (!listing->second.items)
        return failed(call, "path:" + call.relativePath, listing->second.error, parent);
    for (const auto& item : *listing->second.items) {
        if (item.isFolder() || item.filename != call.filename) continue;
        if (state_->item(item.itemIdentifier)) break;
        log("the service may already hold " + call.relativePath +
            " (sent before the host stopped): comparing it with what was sent");
        driver_->applyRemoteItems({item});
        return Verdict::skipped;
    }
    // The creation never reached the service: it is sent as any other.
    state_->write([&](HostStateDatabase::Transaction& t) { t.endCreation(call.relativePath); });
    return std::nullopt;
}

std::optional<LocalChangeSender::Verdict> LocalChangeSender::collidedOnCreation(
    const ServiceCall& call, const ErrorPtr& error, const ItemIdentifier& parent) {
    const auto colliding = error->userInfo().find(kCollidingItemKey);
    if (colliding == error->userInfo().end() || colliding->second.empty()) return std::nullopt;
    auto found = lookUp(colliding->second);
    if (!found) return Verdict::stopPass;
    const auto& item = found->item;
    if (!item || item->isFolder() != call.isFolder || item->parentItemIdentifier != parent ||
        item->filename != call.filename || state_->item(item->itemIdentifier))
        return std::nullopt;
    if (call.isFolder) {
        // A folder of this name the state does not know: most often this folder's own earlier
        // creation, whose answer was lost. Met as another item, the user's folder would be renamed
        // aside and an empty one would stand in its place. It is adopted instead, where this folder
        // stands, and what this one holds goes into it (in this pass when it is recorded now).
        log("the service already holds the folder " + call.relativePath + ": taken as this folder");
        driver_->applyRemoteItems({*item});
        if (auto adopted = state_->itemAtPath(call.relativePath);
            adopted && adopted->identifier == item->itemIdentifier)
            return Verdict::done;
        lookAgain(call.relativePath, {});
        return Verdict::skipped;
    }
    // The service holds a file of this name the state does not know: most often this very file,
    // sent by a host killed before it recorded the answer (the extension remembers the item and
    // refuses a second creation of it). Renaming the local file aside would send it twice. The
    // service's file is recorded instead, and its download compares the contents: equal, the
    // local file is adopted as synced; different, both are kept.
    log("the service already holds " + call.relativePath + ": comparing it with the local file");
    driver_->applyRemoteItems({*item});
    return Verdict::skipped;
}

}  // namespace platform::fileprovider
