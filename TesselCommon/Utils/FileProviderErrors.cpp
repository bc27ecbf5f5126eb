/*
 * Only builds error values and throws nothing, leaving that to the caller. The two item builders
 * use the host's own factory when they get an identifier and fall back to the bare code when they
 * get none.
 */
#include "Utils/FileProviderErrors.h"

namespace tessel {

namespace fp = platform::fileprovider;

platform::foundation::Error extensionError(fp::FileProviderErrorCode code) {
    return fp::fileProviderError(code);
}

platform::foundation::Error noItemError(const std::optional<fp::ItemIdentifier>& identifier) {
    if (identifier) return fp::errorForNonExistentItem(*identifier);
    return fp::fileProviderError(fp::FileProviderErrorCode::noSuchItem);
}

platform::foundation::Error collisionError(const std::optional<fp::ItemIdentifier>& collidingItem) {
    if (collidingItem) return fp::errorForCollision(*collidingItem);
    return fp::fileProviderError(fp::FileProviderErrorCode::filenameCollision);
}

platform::foundation::Error excludeFromSyncError() {
    return fp::fileProviderError(fp::FileProviderErrorCode::excludedFromSync);
}

}  // namespace tessel
