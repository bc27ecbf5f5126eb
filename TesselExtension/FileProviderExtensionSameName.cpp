// Same-name lookup and conflict resolution for new items: the service's item of the same name
// under the same parent, and whether a new local file is that item or clashes with it.

#include "ConflictNaming.h"
#include "Domain/SortingType.h"
#include "Domain/UnicodeText.h"
#include "FileProviderExtension.h"
#include "FileProviderItemBridge.h"
#include "Managers/NetworkManager.h"
#include "MetadataFieldRules.h"
#include "OperationLog.h"
#include "ThrowError.h"
#include "Utils/ErrorClassification.h"
#include "Utils/FileProviderErrors.h"
#include "Utils/ISO8601Date.h"
#include "Utils/ItemIdentifierExtensions.h"
#include "Utils/ProgressExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

namespace {
// Settles what becomes of a new local file when the service may already hold an item of its name.
// findItem goes from narrow lookups to a wide one: the item of the local record, a lookup by name,
// the special folder, then a listing page by page. migrateFile takes a service item and either
// adopts it or keeps both files, through renameConflictingItem, where the service's item changes
// its name, or uploadConflictingCopy, where the local file does. Where keeping both fails, it ends
// in a collision error that names the service's item.
constexpr int kListingPageSize = 100;

// A size that cannot be read counts as 0, so migrateFile sees such a file as different from a
// service item that is not empty.
std::uintmax_t fileSize(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}
}  // namespace

// Returns nothing only when the search ran to its end without a match. Trouble with the local
// record or its item is just logged, since the later steps can still answer; a failure in those
// later steps is thrown, or an unfinished search would pass for a free name.
std::optional<Item> FileProviderExtension::findItem(const FileProviderItem& itemTemplate,
                                                    bool folderListingAllowed, const Attachment& attachment,
                                                    std::stop_token stop) {
    const std::string& filename = itemTemplate.filename;
    auto fail = [&](const std::exception_ptr& failure) {
        auto error = foundation::Error::from(failure);
        logOperationError("findItem", filename, *error);
        throwError(*toExtensionError(*error));
    };

    std::optional<LocalItem> record;
    try {
        record = repository->item(itemTemplate.parentItemIdentifier, filename);
    } catch (...) {
        logOperationError("findItem", filename, *foundation::Error::from(std::current_exception()));
    }
    if (record) {
        try {
            Item item = NetworkManager::getItem(record->itemIdentifier(), attachment, stop);
            // A record whose item has since been renamed or moved on the service no longer names
            // this file: adopting it would bind the new file to another one.
            if (item.parentItemIdentifier() == itemTemplate.parentItemIdentifier && item.name == filename)
                return item;
        } catch (...) {
            // The record may be out of date, so an item missing under its identifier is an
            // expected outcome and is logged for debugging only.
            auto error = foundation::Error::from(std::current_exception());
            const std::string subject =
                "findItem(" + logTesselId(record->itemIdentifier()) + "): " + record->filename();
            if (shouldRetry(*error))
                extensionLogger().info(subject + ", should retry");
            else if (noSuchItem(*error))
                extensionLogger().debug(subject + ", not found");
            else
                extensionLogger().error(subject + ", error " + error->description());
        }
    }

    try {
        if (auto found =
                NetworkManager::findItem(filename, itemTemplate.parentItemIdentifier, attachment, stop))
            return found;
    } catch (...) {
        fail(std::current_exception());
    }

    if (itemTemplate.isFolder()) {
        std::optional<Item> special;
        try {
            special = NetworkManager::specialItem(attachment, stop);
        } catch (...) {
            fail(std::current_exception());
        }
        // Names are equal when canonically equivalent (a precomposed letter, or the letter and its
        // combining mark: disks and other devices write either); case stays significant.
        if (special && special->parentItemIdentifier() == itemTemplate.parentItemIdentifier &&
            unicode::canonicallyEqual(special->name, filename))
            return special;
    }

    // Needs the caller's leave because it may fetch the whole folder. It can find a name stored in
    // the other canonical spelling.
    if (folderListingAllowed) {
        for (std::int64_t page = 0;; ++page) {
            std::vector<Item> items;
            try {
                items = NetworkManager::getFolderContent(itemTemplate.parentItemIdentifier, page,
                                                         kListingPageSize, SortingType::name, stop);
            } catch (...) {
                fail(std::current_exception());
            }
            for (const auto& item : items)
                if (unicode::canonicallyEqual(item.name, filename)) return item;
            // A page that is not full is the last: 250 items come as 100, 100 and 50, and 200
            // items as 100, 100 and an empty page. The size requested and the size compared must
            // stay the same, or a longer listing would end after its first page.
            if (items.size() != static_cast<std::size_t>(kListingPageSize)) break;
        }
    }
    return std::nullopt;
}

// The first check that applies decides: already materialized, same contents, dates, size, missing
// fingerprint, and last, differing contents. The size check and those after it are reached only
// with equal date texts or no local date. The result is the item the local file is bound to,
// either the service's own or the one just uploaded.
Item FileProviderExtension::migrateFile(const FileProviderItem& itemTemplate, ItemFields fields,
                                        const std::filesystem::path& contents, Item server,
                                        fp::CreateItemOptions options, const ProgressPtr& progress,
                                        std::stop_token stop) {
    const bool importing = options.mayAlreadyExist;
    const std::string name = importing ? "migrateFile" : "createFile";
    // Only logs and records the clash; the code after each call still has to throw or resolve it.
    auto conflict = [&](const std::string& text) {
        logItemMessage(name, server, text, LogType::error);
        fileModificationUseCase->syncedItem(FileModificationType::Kind::fileConflicts, server);
    };
    auto collision = [&]() { return collisionError(repository->makeLocalItem(server).itemIdentifier()); };
    // A folder on the service never takes a conflict name: the local file goes up as a copy.
    auto serverGivesWay = [&](const std::optional<Date>& date) {
        if (server.isDir) return uploadConflictingCopy(itemTemplate, contents, date, progress, stop);
        return renameConflictingItem(itemTemplate, contents, date, server, progress, stop);
    };
    // An error raised while keeping both files is replaced by the collision, so the caller learns
    // which service item stands in the way.
    auto resolve = [&](auto&& resolution) -> Item {
        try {
            return resolution();
        } catch (...) {
            throwError(collision());
        }
    };

    // Comes before the comparison of contents: even with equal bytes, adopting an item that
    // already has a local record would bind a second new file to it.
    if (!importing && repository->item(server.itemId)) {
        conflict("is already materialized");
        throwError(collision());
    }

    // A file of the same bytes is this file, whatever its date says: another device may have
    // sent the same file first, and a conflicted copy would only hold the bytes twice.
    if (!server.isDir && server.sameContents(contents)) {
        logItemMessage(name, server, "same file already exists on the server", LogType::debug);
        return server;
    }

    const auto localDate = localModificationDate(itemTemplate, fields);
    if (localDate) {
        const std::string localText = stringFromDate(*localDate).value_or("");
        // The comparison uses the service's text form, so a difference too fine for that text does
        // not count as a conflict.
        if (localText != server.modificationDate) {
            conflict("not same modification date (local=" + localText +
                     ", server=" + server.modificationDate + ")");
            // With a service date that cannot be read there is no telling which side is newer, so
            // neither file is renamed.
            auto serverDate = dateFromString(server.modificationDate);
            if (!serverDate) throwError(collision());
            // The newer file keeps the name. Local 10:05 against service 10:00 makes the service's
            // item give way; local 10:00 against service 10:05 sends the local file up as a copy.
            if (*localDate > *serverDate) return resolve([&] { return serverGivesWay(localDate); });
            return resolve(
                [&] { return uploadConflictingCopy(itemTemplate, contents, localDate, progress, stop); });
        }
    }
    // A negative size is ruled out before the cast, which would turn -1 into a huge unsigned
    // number.
    if (server.size < 0 || static_cast<std::uintmax_t>(server.size) != fileSize(contents)) {
        conflict("a file with the same name but a different size already exists on the server");
        return resolve(
            [&] { return uploadConflictingCopy(itemTemplate, contents, localDate, progress, stop); });
    }
    // Equal size but no fingerprint leaves open whether the contents match, so both are kept and
    // the local file takes the name.
    if (!server.sha1b64) {
        conflict("a file with the same name but with no fingerprint already exists on the server");
        return resolve([&] { return serverGivesWay(localDate); });
    }
    conflict("not same file already exists on the server");
    return resolve([&] { return uploadConflictingCopy(itemTemplate, contents, localDate, progress, stop); });
}

// The rename must come before the upload: the service replaces a file by name under its folder, so
// uploading first would overwrite the item that is to be kept. The uploaded item is returned,
// since the renamed one belongs to the older contents.
Item FileProviderExtension::renameConflictingItem(const FileProviderItem& itemTemplate,
                                                  const std::filesystem::path& contents,
                                                  const std::optional<Date>& date, Item& server,
                                                  const ProgressPtr& progress, std::stop_token stop) {
    const std::string oldName = server.name;
    server.name = conflictRename(oldName, "server", now());
    Item renamed = NetworkManager::renameItem(server, progression(progress, 10), stop);
    fileModificationUseCase->syncedItem(FileModificationType::fileRenamedOnSystem(oldName), renamed);
    Item uploaded =
        uploadFile(itemTemplate, itemTemplate.filename, contents, date, progression(progress, 90), stop);
    fileModificationUseCase->syncedItem(FileModificationType::Kind::fileNewOnSystem, uploaded);
    fileModificationUseCase->syncedItem(FileModificationType::Kind::fileUploadedOnServer, uploaded);
    return uploaded;
}

// Leaves the service's item untouched and sends the local file up under a conflict name, so the
// returned item's name differs from the template's and the caller has to take it from the result.
Item FileProviderExtension::uploadConflictingCopy(const FileProviderItem& itemTemplate,
                                                  const std::filesystem::path& contents,
                                                  const std::optional<Date>& date,
                                                  const ProgressPtr& progress, std::stop_token stop) {
    const std::string suffix = getHostName().value_or("mac");
    const std::string name = conflictRename(itemTemplate.filename, suffix, now());
    Item uploaded = uploadFile(itemTemplate, name, contents, date, progression(progress, 90), stop);
    fileModificationUseCase->syncedItem(FileModificationType::Kind::fileNewOnSystem, uploaded);
    fileModificationUseCase->syncedItem(FileModificationType::Kind::fileUploadedOnServer, uploaded);
    return uploaded;
}

}  // namespace tessel
