/*
 * Builds errors of the File Provider domain, either bare from a code or with a message and the
 * identifier of the item concerned in the user info.
 */
#include "FileProvider/FileProviderError.h"

namespace platform::fileprovider {

foundation::Error fileProviderError(FileProviderErrorCode code) {
    return foundation::Error(foundation::kFileProviderErrorDomain, static_cast<std::int64_t>(code));
}

foundation::Error errorForNonExistentItem(const ItemIdentifier& identifier) {
    return foundation::Error(foundation::kFileProviderErrorDomain,
                             static_cast<std::int64_t>(FileProviderErrorCode::noSuchItem),
                             "The item " + identifier + " does not exist.", nullptr,
                             {{foundation::kItemIdentifierKey, identifier}});
}

// The identifier is that of the item already holding the name, not of the one being refused, and
// it travels under its own key, unlike the missing item's above.
foundation::Error errorForCollision(const ItemIdentifier& collidingItem) {
    return foundation::Error(foundation::kFileProviderErrorDomain,
                             static_cast<std::int64_t>(FileProviderErrorCode::filenameCollision),
                             "An item with the same name already exists.", nullptr,
                             {{kCollidingItemKey, collidingItem}});
}

}  // namespace platform::fileprovider
