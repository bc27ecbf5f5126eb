#pragma once
// One server file or folder as this computer knows it: the item handed to the File Provider host
// and the row of the local item cache. Built from the server's `Item` by one of three
// initialisers, never changed afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Domain/Item.h"
#include "FileProvider/ItemIdentifier.h"
#include "FileProvider/ItemVersion.h"
#include "Foundation/Date.h"
#include "TesselDAO/Entities/StoreEntities.h"

namespace tessel {

using platform::foundation::Date;

// The fields of a system item that a local change may have set (bit values of the host's field
// set).
namespace ItemFields {
inline constexpr std::uint64_t lastUsedDate = 8;
inline constexpr std::uint64_t creationDate = 64;
inline constexpr std::uint64_t contentModificationDate = 128;
}  // namespace ItemFields

// The dates a system item answers: the outer optional says whether it answers the property at
// all, the inner one its value (which may be absent).
struct SystemItemDates {
    std::optional<std::optional<Date>> contentModificationDate;
    std::optional<std::optional<Date>> creationDate;
    std::optional<std::optional<Date>> lastUsedDate;
};

// The content type of a folder; a system item of this type is a folder.
inline constexpr const char* kFolderContentType = "inode/directory";

using platform::fileprovider::ItemVersion;

class LocalItem {
public:
    using Entity = dao::LocalItemManagedObject;
    using ID = std::int64_t;

    // Read, write, reparent, rename, delete; never trash, evict or exclude.
    static constexpr std::uint64_t kCapabilities = 1 | 2 | 4 | 8 | 32;
    // Download eagerly and keep the contents downloaded.
    static constexpr int kContentPolicy = 3;

    // From the server alone: every date is the server's modification date.
    explicit LocalItem(const Item& item);
    // After a change made on this computer: the dates the change set come from the system item.
    LocalItem(const Item& item, const SystemItemDates& systemItem, std::uint64_t changedFields);
    // For an item already stored: the stored dates survive.
    LocalItem(const Item& item, const LocalItem& stored);
    // The same record, as built from the service now: only its update date moves (the service was
    // heard from, and it holds this very version still).
    LocalItem renewed() const;

    static std::string entityName() { return "LocalItem"; }
    ID id() const { return itemId_; }

    // Writes this record into `entity` (new or stored) and returns it. A stored modification date
    // stays when it names the same second, a stored creation date never changes, and a stored
    // last-used date only moves later.
    Entity& update(Entity& entity) const;
    static LocalItem map(const Entity& entity);

    std::int64_t itemId() const { return itemId_; }
    std::int64_t parentId() const { return parentId_; }
    const std::string& name() const { return name_; }
    std::int64_t size() const { return size_; }
    bool isDir() const { return isDir_; }
    const std::optional<std::string>& mimeType() const { return mimeType_; }
    const std::optional<Date>& modificationDate() const { return modificationDate_; }
    const std::optional<Date>& creationDate() const { return creationDate_; }
    const std::optional<Date>& lastUsedDate() const { return lastUsedDate_; }
    const Bytes& metadataVersion() const { return metadataVersion_; }
    const Bytes& contentVersion() const { return contentVersion_; }
    const std::optional<Date>& updateDate() const { return updateDate_; }
    const std::optional<std::int64_t>& childItemCount() const { return childItemCount_; }

    // Item properties for the File Provider host. The identifiers read the stored root
    // configuration on every call.
    platform::fileprovider::ItemIdentifier itemIdentifier() const;
    platform::fileprovider::ItemIdentifier parentItemIdentifier() const;
    std::uint64_t capabilities() const { return kCapabilities; }
    int contentPolicy() const { return kContentPolicy; }
    // The same two fixed values for every item, whatever its stored versions.
    ItemVersion itemVersion() const;
    const std::string& filename() const { return name_; }
    // "inode/directory" for a folder; for a file its MIME type, else "application/octet-stream".
    std::string contentType() const;
    std::int64_t documentSize() const { return size_; }
    const std::optional<Date>& contentModificationDate() const { return modificationDate_; }

private:
    LocalItem() = default;
    void copyServerFields(const Item& item);

    std::int64_t itemId_ = 0;
    std::int64_t parentId_ = 0;
    std::string name_;
    std::int64_t size_ = 0;
    bool isDir_ = false;
    std::optional<std::string> mimeType_;
    std::optional<Date> modificationDate_;
    std::optional<Date> creationDate_;
    std::optional<Date> lastUsedDate_;
    Bytes metadataVersion_;
    Bytes contentVersion_;
    std::optional<Date> updateDate_;
    std::optional<std::int64_t> childItemCount_;
};

}  // namespace tessel
