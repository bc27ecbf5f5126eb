/*
 * Both identifiers follow the shared rule of fileProviderIdentifier(), so each call consults the
 * stored root id again.
 */
#include "Domain/ItemTransformation.h"

#include "Domain/ItemIdentifiers.h"

namespace tessel {

platform::fileprovider::ItemIdentifier ItemTransformation::extensionId() const {
    return fileProviderIdentifier(itemId);
}

platform::fileprovider::ItemIdentifier ItemTransformation::extensionParentId() const {
    return fileProviderIdentifier(parentId);
}

}  // namespace tessel
