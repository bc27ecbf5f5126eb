#include "Domain/Item.h"

#include "Domain/ItemIdentifiers.h"
#include "Utils/SHA1.h"
#include "Utils/URLExtensions.h"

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

bool Item::sameContents(const std::filesystem::path& file) const {
    // Sizes first: a file of another size is never read.
    if (size < 0 || static_cast<std::uint64_t>(size) != fileSize(file)) return false;
    const auto expected = sha1();
    if (!expected) return false;
    const auto actual = tessel::sha1(file);
    return actual && *actual == *expected;
}

platform::fileprovider::ItemIdentifier Item::itemIdentifier() const {
    return fileProviderIdentifier(itemId);
}

platform::fileprovider::ItemIdentifier Item::parentItemIdentifier() const {
    return fileProviderIdentifier(parentId);
}

}  // namespace tessel
