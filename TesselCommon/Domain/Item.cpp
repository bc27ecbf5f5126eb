#include "Domain/Item.h"

#include "Domain/ItemIdentifiers.h"
#include "Utils/SHA1.h"

namespace tessel {

std::optional<Bytes> Item::sha1() const {
    if (!sha1b64) return std::nullopt;
    return coding::base64Decode(*sha1b64);
}

Bytes Item::metadataVersion() const {
    // The order is part of the version: changing it would make every stored item look modified.
    SHA1 digest;
    digest.update(itemId)
        .update(parentId)
        .update(name)
        .update(modificationDate)
        .update(size)
        .update(lastVersionId)
        .update(mimeType)
        .update(isDir);
    return digest.digest();
}

Bytes Item::contentVersion() const {
    if (auto digest = sha1()) return std::move(*digest);
    return metadataVersion();
}

platform::fileprovider::ItemIdentifier Item::itemIdentifier() const { return fileProviderIdentifier(itemId); }

platform::fileprovider::ItemIdentifier Item::parentItemIdentifier() const {
    return fileProviderIdentifier(parentId);
}

}  // namespace tessel
