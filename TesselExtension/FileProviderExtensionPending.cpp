// Pending items and the end of an import: the host's notices that its set of items not in sync
// changed. Each notice rebuilds the pending rows of the bookkeeping from the host's list.

#include "EnumerationObserver.h"
#include "FileProviderExtension.h"
#include "FileProviderItemBridge.h"
#include "RootItemId.h"
#include "Utils/ItemIdentifierExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;
using Kind = FileModificationType::Kind;

namespace {

// Whether the host's item and the record disagree on the contents' date. An item that does not
// answer the date at all counts as changed.
bool contentDatesDiffer(const fp::FileProviderItem& item, const LocalItem& record) {
    if (!item.contentModificationDate) return true;
    return *item.contentModificationDate != record.contentModificationDate();
}

}  // namespace

void FileProviderExtension::pendingItemsDidChange(std::function<void()> completion) {
    // Passes run one at a time: each starts by dropping every pending row, so two overlapping
    // passes would write their rows twice or remove each other's. A notice during a pass queues
    // one more pass, which then reads the host's list as it stands after that notice.
    if (pendingPasses_.request()) {
        auto self = shared_from_this();
        runner().start(foundation::TaskPriority::unspecified, [self](std::stop_token stop) {
            do {
                // Whatever a pass does, the runner goes on to the queued pass or lets go: a runner
                // left marked as running would keep every later notice from making a pass.
                try {
                    self->processPendingItems(stop);
                } catch (...) {
                    extensionLogger().error("pending items: error " +
                                            foundation::Error::from(std::current_exception())->description());
                }
            } while (self->pendingPasses_.next());
        });
    }
    if (completion) completion();
}

void FileProviderExtension::importDidFinish(std::function<void()> completion) {
    extensionLogger().info("End of the migration process");
    pendingItemsDidChange(std::move(completion));
}

void FileProviderExtension::processPendingItems(std::stop_token stop) {
    const auto& logger = extensionLogger();
    auto enumerator = manager_->enumeratorForPendingItems();
    // A host that cannot list its pending items says nothing about them: the rows stay.
    if (!enumerator) return;
    // The host's items at the top level name the root container as their parent; the records
    // compared with them must too, or each would read as moved.
    try {
        requireRootItemId(stop);
    } catch (...) {
        logger.error("pending items: no root folder: " +
                     foundation::Error::from(std::current_exception())->description());
    }
    fileModificationUseCase->cleanUnsyncedItems();
    std::optional<fp::Page> page = fp::initialPageSortedByDate();
    std::size_t total = 0;
    while (page) {
        EnumeratedPage listed;
        try {
            listed = enumerateItems(*enumerator, *page, stop);
        } catch (...) {
            break;
        }
        logger.debug("pending items: " + std::to_string(listed.items.size()));
        total += listed.items.size();
        for (const auto& item : listed.items) recordPendingItem(item, stop);
        page = std::move(listed.nextPage);
    }
    if (total > 0) logger.debug("pending: " + std::to_string(total) + " pending item(s)");
}

void FileProviderExtension::recordPendingItem(const fp::FileProviderItem& item, std::stop_token stop) {
    const auto& logger = extensionLogger();
    logger.debug("pending: " + logTesselId(item.parentItemIdentifier) + "/" +
                 logTesselId(item.itemIdentifier) + ": " + item.filename);
    std::optional<LocalItem> record;
    try {
        record = repository->item(item.itemIdentifier);
    } catch (...) {
        logger.error("error while enumerating pending items: " +
                     foundation::Error::from(std::current_exception())->description());
        return;
    }
    FileModificationType kind = Kind::filePendingOnSystem;
    ErrorPtr error;
    if (!record) {
        kind = Kind::fileNewOnSystem;
    } else if (item.filename != record->filename()) {
        kind = FileModificationType::fileRenamedOnSystem(record->filename());
    } else if (item.parentItemIdentifier != record->parentItemIdentifier()) {
        kind = FileModificationType::fileMovedOnSystem(record->parentId());
    } else if (contentDatesDiffer(item, *record)) {
        kind = Kind::fileModifiedOnSystem;
    } else if (item.isDownloading.value_or(false)) {
        kind = Kind::fileDownloadedOnSystem;
        error = item.downloadingError.value_or(nullptr);
    } else if (item.isUploading.value_or(false)) {
        kind = Kind::fileUploadedOnServer;
        error = item.uploadingError.value_or(nullptr);
    }
    fileModificationUseCase->pendingItem(kind, systemItem(item), error, stop);
}

}  // namespace tessel
