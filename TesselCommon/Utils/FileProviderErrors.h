#pragma once
// Builders of the File Provider errors the sync extension reports of its own accord.

#include <optional>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/ItemIdentifier.h"
#include "Foundation/Error.h"

namespace tessel {

// Domain File Provider, `code`, no user info.
platform::foundation::Error extensionError(platform::fileprovider::FileProviderErrorCode code);
// The host's non-existent-item error for `identifier`; without one, File Provider -1005.
platform::foundation::Error noItemError(
    const std::optional<platform::fileprovider::ItemIdentifier>& identifier);
// The host's collision error for the item (named by its identifier) that already holds the
// name; without one, File Provider -1001.
platform::foundation::Error collisionError(
    const std::optional<platform::fileprovider::ItemIdentifier>& collidingItem);
// File Provider -2010 (excluded from sync).
platform::foundation::Error excludeFromSyncError();

}  // namespace tessel
