// A failed call: what its error means for the item (kept pending with its reason, retried with a
// backoff, renamed aside, forgotten when gone on the service) and for the domain (paused).

#include <exception>
#include <string>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/LocalChangeSenderSupport.h"
#include "FileProvider/Host/SyncDriver.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace sending {

// What the pending list shows for a failure.
std::string reasonOf(const ErrorPtr& error) {
    if (!error) return "Unknown error";
    std::string reason = error->description();
    if (error->underlying() && !error->underlying()->description().empty() &&
        error->underlying()->description() != reason)
        reason +=
            reason.empty() ? error->underlying()->description() : ": " + error->underlying()->description();
    return reason.empty() ? describe(error) : reason;
}

}  // namespace sending

LocalChangeSender::Verdict LocalChangeSender::failed(const ServiceCall& call, const std::string& key,
                                                     const ErrorPtr& error, const ItemIdentifier& parent) {
    const char* what = call.kind == ServiceCall::Kind::createItem   ? "create"
                       : call.kind == ServiceCall::Kind::modifyItem ? "modify"
                                                                    : "delete";
    log(std::string(what) + " " + call.relativePath + " failed: " + describe(error));
    if (isFileProvider(error, FileProviderErrorCode::notAuthenticated)) {
        driver_->pauseForAuthentication();
        return Verdict::stopPass;
    }
    if (isFileProvider(error, FileProviderErrorCode::serverUnreachable)) {
        driver_->pauseUnreachable();
        return Verdict::stopPass;
    }
    auto record = call.kind == ServiceCall::Kind::createItem ? std::nullopt : state_->item(call.identifier);
    auto markPending = [&](const std::string& reason) {
        if (!record) return;
        record->lastError = reason;
        record->dirtyFields = call.fields;
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(*record); });
    };

    if (isFileProvider(error, FileProviderErrorCode::excludedFromSync)) {
        if (call.kind == ServiceCall::Kind::createItem) {
            // Kept local and listed; a rename to an allowed name or a change sends it again.
            keepTemplate(call, parent, sending::reasonOf(error), true);
        } else {
            // The service's item stays as it was; the change waits for the next change of the file.
            refused_[call.identifier] = call.identity;
            markPending(sending::reasonOf(error));
        }
        return Verdict::skipped;
    }
    if (isFileProvider(error, FileProviderErrorCode::filenameCollision)) {
        if (call.kind == ServiceCall::Kind::createItem) {
            const auto verdict = collidedOnCreation(call, error, parent);
            if (verdict) return *verdict;
        }
        // Keep both: the local one takes a conflict name and goes again under it.
        try {
            renameToConflictName(call.relativePath, pathsOf(call).back());
        } catch (const std::exception& e) {
            log("cannot rename " + call.relativePath + ": " + e.what());
            backOff(key, pathsOf(call));
        }
        return Verdict::skipped;
    }
    if (isFileProvider(error, FileProviderErrorCode::noSuchItem)) {
        if (call.kind == ServiceCall::Kind::createItem) {
            // Its folder is gone on the service: the next change run says what became of it.
            driver_->signalChanges();
            backOff(key, pathsOf(call));
            keepTemplate(call, parent, sending::reasonOf(error), false);
            return Verdict::skipped;
        }
        // Confirmed by a lookup before anything is dropped.
        auto found = lookUp(call.identifier);
        if (!found) return Verdict::stopPass;
        if (!found->item && isFileProvider(found->error, FileProviderErrorCode::noSuchItem) && record) {
            // Gone on the service: a deletion is done; a changed item is created again from disk.
            forget(*record);
            return Verdict::skipped;
        }
        backOff(key, pathsOf(call));
        markPending(sending::reasonOf(error));
        return Verdict::skipped;
    }
    // Anything else (a refused upload, a cancelled request, an expired token): later, per item.
    backOff(key, pathsOf(call));
    if (call.kind == ServiceCall::Kind::createItem)
        keepTemplate(call, parent, sending::reasonOf(error), false);
    else
        markPending(sending::reasonOf(error));
    return Verdict::skipped;
}

void LocalChangeSender::renameToConflictName(const std::string& path, const std::string& origin) {
    const std::string aside = replica_->moveAside(path);
    log("kept both: the local " + path + " is now " + aside);
    // Sent again under its new name.
    lookAgain(aside, origin);
}

void LocalChangeSender::keepTemplate(const ServiceCall& call, const ItemIdentifier& parent,
                                     const std::string& reason, bool excluded) {
    auto parentRecord = state_->item(parent);
    if (!parentRecord || isTemplateIdentifier(parent)) return;
    HostItemRecord record;
    record.identifier = templateIdentifier(call.identity);
    record.parent = parent;
    record.name = call.filename;
    record.isFolder = call.isFolder;
    record.identity = call.identity;
    record.dirtyFields = call.fields;
    record.downloadedContentVersion = record.contentTag();
    if (excluded) {
        record.excluded = true;
        record.excludedReason = reason;
    } else {
        record.path = call.relativePath;
        record.lastError = reason;
    }
    try {
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
    } catch (const std::exception& e) {
        log("cannot keep " + call.relativePath + " as pending: " + e.what());
    }
}

void LocalChangeSender::forget(const HostItemRecord& record) {
    // Gone on the service: whatever of it is still on disk is new to the service now, and is sent
    // as such by the next pass.
    auto descendants = state_->descendants(record.identifier);
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (const auto& item : descendants) t.remove(item.identifier);
        t.remove(record.identifier);
    });
    driver_->noteChangedHere(record.identifier);
    std::lock_guard lock(mutex_);
    rescan_ = true;
}

}  // namespace platform::fileprovider
