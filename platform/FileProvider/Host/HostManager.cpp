#include "FileProvider/Host/HostManager.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/ServiceCall.h"
#include "FileProvider/Host/VectorEnumerator.h"
#include "Foundation/UserDirectories.h"

namespace platform::fileprovider {

namespace {

// Pages of the host's sets, as large as the extension's own listings.
constexpr std::size_t kHostSetPageSize = 1000;

FileProviderItem itemOf(const HostItemRecord& record) {
    FileProviderItem item(record.identifier, record.parent, record.name);
    item.contentType =
        record.isFolder ? std::string(kFolderContentType) : std::string("application/octet-stream");
    item.itemVersion = record.version;
    return item;
}

std::shared_ptr<FileProviderEnumerator> enumeratorOf(std::vector<FileProviderItem> items) {
    std::vector<std::vector<FileProviderItem>> pages;
    for (std::size_t start = 0; start < items.size(); start += kHostSetPageSize)
        pages.emplace_back(
            std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
            std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(items.size(), start + kHostSetPageSize))));
    return std::make_shared<VectorEnumerator>(std::move(pages));
}

}  // namespace

HostManager::HostManager(std::filesystem::path temporaryDirectory, Handlers handlers,
                         std::shared_ptr<HostStateDatabase> state)
    : temporaryDirectory_(std::move(temporaryDirectory)),
      handlers_(std::move(handlers)),
      state_(std::move(state)) {}

void HostManager::signalEnumerator(const ItemIdentifier& container, Completion completion) {
    if (handlers_.signalEnumerator) handlers_.signalEnumerator(container);
    if (completion) completion(nullptr);
}

void HostManager::signalErrorResolved(const foundation::Error& error, Completion completion) {
    if (handlers_.signalErrorResolved) handlers_.signalErrorResolved(error);
    if (completion) completion(nullptr);
}

void HostManager::requestDownload(const ItemIdentifier& item, Completion completion) {
    if (handlers_.requestDownload) handlers_.requestDownload(item);
    if (completion) completion(nullptr);
}

std::shared_ptr<FileProviderEnumerator> HostManager::enumeratorForMaterializedItems() {
    std::vector<FileProviderItem> items;
    if (state_) {
        for (const auto& record : state_->materializedItems()) items.push_back(itemOf(record));
        // The service's items kept off the disk (a name this computer cannot use, a folder kept on
        // the service after its removal here) are the host's too: their deletion on the service is
        // reported only for what is listed here, and a folder kept for them is judged again once
        // they are gone.
        for (const auto& record : state_->pendingItems())
            if (record.excluded && !isTemplateIdentifier(record.identifier)) items.push_back(itemOf(record));
    }
    return enumeratorOf(std::move(items));
}

void HostManager::describeContents(FileProviderItem& item, const HostItemRecord& record,
                                   bool uploading) const {
    auto dateOf = [](std::int64_t nanoseconds) {
        return std::optional<foundation::Date>(
            foundation::Date(foundation::Seconds(static_cast<double>(nanoseconds) / 1e9)));
    };
    if (record.isFolder) {
        // The service's date, as the extension has it: a folder has no contents of its own, and an
        // item whose date differs is listed as edited here, without its reason.
        if (record.contentModificationTimeNs)
            item.contentModificationDate = dateOf(*record.contentModificationTimeNs);
    } else if (uploading) {
        // What waits to go up is the file as it is now; the identity recorded when it was last
        // looked at stands in when it cannot be read (and for an excluded file, which has no path).
        std::optional<FileIdentity> file;
        if (record.path && handlers_.fileOnDisk) file = handlers_.fileOnDisk(*record.path);
        if (!file) file = record.identity;
        if (!file) return;
        item.documentSize = std::optional<std::int64_t>(file->size);
        item.contentModificationDate = dateOf(file->modificationTimeNs);
    } else if (record.contentModificationTimeNs) {
        // A download that failed: the service's version, whose date the state keeps (its size it
        // does not).
        item.contentModificationDate = dateOf(*record.contentModificationTimeNs);
    }
}

std::shared_ptr<FileProviderEnumerator> HostManager::enumeratorForPendingItems() {
    std::vector<FileProviderItem> items;
    if (state_)
        for (const auto& record : state_->pendingItems()) {
            auto item = itemOf(record);
            const std::string reason = record.excluded ? record.excludedReason : record.lastError;
            ErrorPtr error;
            if (record.excluded)
                error = std::make_shared<foundation::Error>(
                    foundation::kFileProviderErrorDomain,
                    static_cast<std::int64_t>(FileProviderErrorCode::excludedFromSync), reason);
            else if (!reason.empty())
                error = std::make_shared<foundation::Error>(foundation::kCocoaErrorDomain, 4101, reason);
            // A synced item whose place holds something else now (a pipe, a link): the user's
            // change, waiting to go up until its kind is there again. It has no contents of its own
            // to describe: the service's date keeps it from reading as an edit, whose row would
            // carry no reason.
            const bool replaced = !record.excluded && record.path && !reason.empty() &&
                                  handlers_.otherThanItsKindOnDisk &&
                                  handlers_.otherThanItsKindOnDisk(*record.path, record.isFolder);
            // A local change not yet on the service is an upload, its failure the upload's; so is
            // the removal of a folder the service keeps for what cannot be here.
            const bool uploading = replaced || !record.dirtyFields.isEmpty() ||
                                   isTemplateIdentifier(record.identifier) ||
                                   (record.excluded && record.excludedReason == kKeptForItemsNotHeldHere);
            describeContents(item, record, uploading && !replaced);
            // Anything else with a reason is the service's version that does not come down (a
            // failed download, a name this computer cannot use): a download, with its error.
            item.isDownloading = !uploading && error != nullptr;
            item.downloadingError = uploading ? ErrorPtr{} : error;
            item.isUploading = uploading;
            item.uploadingError = uploading ? error : ErrorPtr{};
            items.push_back(std::move(item));
        }
    if (handlers_.itemsInFlight) {
        // Being sent: an upload under way, with the error of its last attempt if it failed before.
        std::map<ItemIdentifier, std::size_t> listed;
        for (std::size_t i = 0; i < items.size(); ++i) listed.emplace(items[i].itemIdentifier, i);
        for (auto& sending : handlers_.itemsInFlight()) {
            if (auto known = listed.find(sending.itemIdentifier); known != listed.end()) {
                auto& item = items[known->second];
                if (!item.isUploading.value_or(false)) {
                    item.uploadingError = item.downloadingError.value_or(nullptr);
                    item.downloadingError = ErrorPtr{};
                }
                item.isUploading = true;
                continue;
            }
            sending.isDownloading = false;
            sending.isUploading = true;
            sending.uploadingError = ErrorPtr{};
            items.push_back(std::move(sending));
        }
    }
    return enumeratorOf(std::move(items));
}

}  // namespace platform::fileprovider

namespace platform::fileprovider {

std::filesystem::path HostManager::stateFolder(const std::string& appName,
                                               const std::string& domainIdentifier) {
    auto folders = foundation::applicationSupportDirectories();
    std::filesystem::path base = folders.empty() ? std::filesystem::temp_directory_path() : folders.front();
    return base / appName / "FileProvider" / domainIdentifier;
}

}  // namespace platform::fileprovider
