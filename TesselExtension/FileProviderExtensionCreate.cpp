// Creation of items: the body the request frame runs for a creation, the choice between folder
// and file, and the two creations with their checks and recovery.

#include "FileProvider/FileProviderError.h"
#include "FileProviderExtension.h"
#include "FileProviderItemBridge.h"
#include "Managers/NetworkManager.h"
#include "MetadataFieldRules.h"
#include "NameRules.h"
#include "OperationLog.h"
#include "ThrowError.h"
#include "Utils/CommonError.h"
#include "Utils/ErrorClassification.h"
#include "Utils/FileProviderErrors.h"
#include "Utils/ItemIdentifierExtensions.h"
#include "Utils/ProgressExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

namespace {

// Answers the host's request to create an item by sending it to the service or by adopting what
// the service already holds. createItemTask writes a history row when it can make a record, calls
// create, and turns the result or the exception into the completion. create hands over to
// createFolder or createFile, which return the service's item with the fields still pending and
// report a refusal by throwing. The kind of error thrown matters: createItemTask reads it to
// decide whether the row stays. With mayAlreadyExist set, a folder of the same name already on the
// service counts as success.
void fileNameLine(const std::string& name, const fp::FileProviderItem& itemTemplate,
                  const std::string& message, LogType level = LogType::debug) {
    extensionLogger().log(level, name + "(" + itemTemplate.filename + "): " + message);
}

// What a folder creation has satisfied, and what no creation ever hands back.
fp::ItemFields folderPending(fp::ItemFields fields) {
    // The folder request carries a name and a parent, so only those two are subtracted. With
    // filename, parentItemIdentifier and contentModificationDate given, the date is what goes on
    // to stillPendingFields.
    return stillPendingFields(fields - fp::ItemFields::filename - fp::ItemFields::parentItemIdentifier);
}
fp::ItemFields filePending(fp::ItemFields fields) {
    // The upload takes the modification date along with the contents, so unlike for a folder the
    // date counts as satisfied here.
    return stillPendingFields(fields - fp::ItemFields::contents - fp::ItemFields::filename -
                              fp::ItemFields::parentItemIdentifier - fp::ItemFields::contentModificationDate);
}

}  // namespace

void FileProviderExtension::createItemTask(
    const fp::FileProviderItem& itemTemplate, fp::ItemFields fields,
    const std::optional<std::filesystem::path>& contents, fp::CreateItemOptions options,
    const ProgressPtr& progress, std::stop_token stop,
    CompletionOnce<std::optional<fp::FileProviderItem>, fp::ItemFields, bool, ErrorPtr> completion) {
    auto record =
        OperationItem::make(FileModificationType::Kind::fileNewOnSystem, systemItem(itemTemplate), stop);
    // Written before anything is sent, with no error yet; the handler below then deletes this row
    // or adds the reason. Without a record the creation goes on and the history is left alone.
    if (record) fileModificationUseCase->unsyncedItem(*record, nullptr);
    std::tuple<std::optional<Item>, ItemFields, bool> answer;
    try {
        answer = create(itemTemplate, fields, contents, options, progress, stop);
    } catch (...) {
        auto error = foundation::Error::from(std::current_exception());
        if (record) {
            // Only what is excluded for good leaves no row; a refused name or size keeps its
            // row with the reason, for the user to see.
            if (isExcludedFromSync(*error))
                fileModificationUseCase->deleteUnsyncedItem(*record);
            else
                fileModificationUseCase->unsyncedItem(*record, error);
        }
        completion(std::nullopt, fp::ItemFields(), false, toExtensionError(*error));
        return;
    }
    auto& [item, pending, shouldFetch] = answer;
    if (item) {
        // The host is answered from the stored record, built on the item the service returned, and
        // not from its own template.
        LocalItem stored = repository->addOrUpdate(*item, systemItemDates(itemTemplate), fields.rawValue());
        completion(fileProviderItem(stored), pending, shouldFetch, nullptr);
    } else {
        completion(itemTemplate, pending, shouldFetch, nullptr);
    }
}

std::tuple<std::optional<Item>, FileProviderExtension::ItemFields, bool> FileProviderExtension::create(
    const FileProviderItem& itemTemplate, ItemFields fields,
    const std::optional<std::filesystem::path>& contents, fp::CreateItemOptions options,
    const ProgressPtr& progress, std::stop_token stop) {
    // Tested first, so a folder goes its way whatever the contents field says. Both roads answer
    // false for the fetch flag.
    if (itemTemplate.isFolder()) {
        auto change = createFolder(itemTemplate, fields, options, progress, stop);
        return {change.item, change.pending, false};
    }
    if (fields.contains(ItemFields::contents) && contents) {
        auto change = createFile(itemTemplate, fields, *contents, options, progress, stop);
        return {change.item, change.pending, false};
    }
    // A link, or contents announced without a file: nothing can be sent, and answering success
    // would let the host take the item for synchronised.
    fileNameLine("create", itemTemplate, "nothing", LogType::error);
    throwError(extensionError(fp::FileProviderErrorCode::excludedFromSync));
}

FileProviderExtension::ItemChange FileProviderExtension::createFolder(const FileProviderItem& itemTemplate,
                                                                      ItemFields fields,
                                                                      fp::CreateItemOptions options,
                                                                      const ProgressPtr& progress,
                                                                      std::stop_token stop) {
    const bool importing = options.mayAlreadyExist;
    const std::string name = importing ? "migrateFolder" : "createFolder";
    const ItemFields pending = folderPending(fields);
    fileNameLine(name, itemTemplate, "begin");
    // Checked outside the try: the refusal reaches createItemTask as it is, without passing
    // through the collision recovery below.
    if (isForbiddenFileName(itemTemplate.filename)) {
        fileNameLine(name, itemTemplate, "forbidden filename, end");
        throw CommonError(CommonError::invalidFilename);
    }
    // The search, the parent's identifier and the request share one handler, so a failure in any
    // of them is either a name collision to recover from or is logged and converted there.
    try {
        if (importing) {
            auto found = findItem(itemTemplate, true, progression(progress, 10), stop);
            // A file of that name does not satisfy the import. The creation is still attempted,
            // and a collision reported by the service is sorted out in the handler.
            if (found && found->isDir) {
                logItemMessage("migrateFolder", *found, "same folder already exists on the server",
                               LogType::debug);
                return {*found, pending};
            }
        }
        const std::string parentId = tesselId(itemTemplate.parentItemIdentifier, stop);
        Item created =
            NetworkManager::createFolder(itemTemplate.filename, parentId, progression(progress, 90), stop);
        fileModificationUseCase->syncedItem(FileModificationType::Kind::fileNewOnSystem, created);
        logItemEnd(name, created);
        return {created, pending};
    } catch (...) {
        auto error = foundation::Error::from(std::current_exception());
        // Only a name already taken is worth a second look at the service; every other failure
        // ends here.
        if (!existingFolderName(*error)) {
            logOperationError(name, itemTemplate.filename, *error);
            throwError(*toExtensionError(*error));
        }
        auto found = findItem(itemTemplate, true, progression(progress, 10), stop);
        // The name is taken but the search does not show by what, so the host gets a plain
        // collision, without an item to point to.
        if (!found) {
            logOperationError(name, itemTemplate.filename, *error);
            throwError(extensionError(fp::FileProviderErrorCode::filenameCollision));
        }
        // Reached when the folder was not found before the request but is found now. An ordinary
        // creation does not adopt it and goes on to the conflict.
        if (importing && found->isDir) {
            logItemMessage(name, *found, "same folder already exists on the server", LogType::debug);
            return {*found, pending};
        }
        logItemMessage(name, *found, "item already exists on the server", LogType::error);
        fileModificationUseCase->syncedItem(FileModificationType::Kind::fileConflicts, *found);
        // The error carries the identifier of the item holding the name, so the host can tell
        // which one is in the way.
        throwError(collisionError(repository->makeLocalItem(*found).itemIdentifier()));
    }
}

FileProviderExtension::ItemChange FileProviderExtension::createFile(
    const FileProviderItem& itemTemplate, ItemFields fields, const std::filesystem::path& contents,
    fp::CreateItemOptions options, const ProgressPtr& progress, std::stop_token stop) {
    const bool importing = options.mayAlreadyExist;
    const std::string name = importing ? "migrateFile" : "createFile";
    const ItemFields pending = filePending(fields);
    fileNameLine(name, itemTemplate, "begin");
    // Comes before the forbidden names: a name matching both is excluded from sync and loses its
    // history row, where invalidFilename would keep it.
    if (isTemporaryFileName(itemTemplate.filename)) {
        fileNameLine(name, itemTemplate, "ignore temporary file, end");
        throwError(extensionError(fp::FileProviderErrorCode::excludedFromSync));
    }
    if (isForbiddenFileName(itemTemplate.filename)) {
        fileNameLine(name, itemTemplate, "forbidden filename, end");
        throw CommonError(CommonError::invalidFilename);
    }
    // Refuses by throwing, before the search and the upload spend any traffic.
    checkSizeLimit(name, itemTemplate, stop);
    // Unlike for folders, the search also runs for an ordinary creation, so uploadFile is reached
    // only when nothing was found. A hit goes to migrateFile with the options, and its isDir is
    // not looked at here.
    if (auto found = findItem(itemTemplate, importing, progression(progress, 10), stop)) {
        Item adopted = migrateFile(itemTemplate, fields, contents, *found, options, progress, stop);
        return {adopted, pending};
    }
    Item uploaded = uploadFile(itemTemplate, itemTemplate.filename, contents,
                               localModificationDate(itemTemplate, fields), progression(progress, 90), stop);
    // One upload gives two history entries: the creation, under the kind createItemTask used for
    // its row, and the transfer to the service.
    fileModificationUseCase->syncedItem(FileModificationType::Kind::fileNewOnSystem, uploaded);
    fileModificationUseCase->syncedItem(FileModificationType::Kind::fileUploadedOnServer, uploaded);
    logItemEnd(name, uploaded);
    return {uploaded, pending};
}

}  // namespace tessel
