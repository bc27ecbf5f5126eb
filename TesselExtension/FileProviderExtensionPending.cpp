// Pending items and the end of an import: the host's notices that its set of items not in sync
// changed.

#include "FileProviderExtension.h"

namespace tessel {

void FileProviderExtension::pendingItemsDidChange(std::function<void()> completion) {
    auto self = shared_from_this();
    runner().start(platform::foundation::TaskPriority::unspecified,
                   [self](std::stop_token stop) { self->processPendingItems(stop); });
    if (completion) completion();
}

void FileProviderExtension::importDidFinish(std::function<void()> completion) {
    extensionLogger().info("End of the migration process");
    pendingItemsDidChange(std::move(completion));
}

void FileProviderExtension::processPendingItems(std::stop_token) {}

}  // namespace tessel
