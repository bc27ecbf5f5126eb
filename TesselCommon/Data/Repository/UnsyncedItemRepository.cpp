/*
 * Turns transfer records and transfer events into store predicates, and runs deletes and lookups
 * with them through the injected data-access object. Records and events go through the one match
 * function, so a record saved for a transfer can be found again from a later event about it. The
 * class keeps no copy of the records: each call goes to the store.
 */
#include "Data/Repository/UnsyncedItemRepository.h"

namespace tessel {

using platform::store::Predicate;

namespace {

// The folder may match by either key, but the name must match as well. The parentheses matter: &&
// binds tighter than ||, so without them a matching path alone would select the whole folder.
Predicate sameFolderAndName(const std::string& directoryName, std::int64_t parentId,
                            const std::string& name) {
    return (Predicate::equal("directoryName", directoryName) || Predicate::equal("parentId", parentId)) &&
           Predicate::equal("name", name);
}

// Both rules in one place: by id (when there is one), else by name in the folder.
Predicate match(std::int64_t id, std::int64_t parentId, const std::string& directoryName,
                const std::string& name) {
    // Without a positive parent id the item's own id is ignored too, even when it is set.
    if (parentId <= 0)
        return Predicate::equal("directoryName", directoryName) && Predicate::equal("name", name);
    // An id of 0 or less must not enter the predicate, or it would match other records stored with
    // that same value.
    if (id <= 0) return sameFolderAndName(directoryName, parentId, name);
    // For id 42, parent 7, folder "Docs" and name "a.txt" this selects idf 42, or "a.txt" in a
    // folder known as "Docs" or as 7. A renamed item is thus still found by id.
    return Predicate::equal("idf", id) || sameFolderAndName(directoryName, parentId, name);
}

}  // namespace

Predicate recordMatch(const UnsyncedItem& item) {
    return match(item.idf, item.parentId, item.directoryName, item.name);
}

Predicate eventMatch(const OperationItem& item, const std::string& directoryName) {
    return match(item.itemId, item.parentId, directoryName, item.filename);
}

void UnsyncedItemRepositoryImpl::deleteAll() {
    dao->deleteAll();
}
void UnsyncedItemRepositoryImpl::save(const std::vector<UnsyncedItem>& records) {
    dao->save(records);
}
void UnsyncedItemRepositoryImpl::deleteWithIdf(std::int64_t idf) {
    dao->deleteObjects(Predicate::equal("idf", idf));
}
void UnsyncedItemRepositoryImpl::deleteWithParentId(std::int64_t parentId) {
    dao->deleteObjects(Predicate::equal("parentId", parentId));
}
void UnsyncedItemRepositoryImpl::deleteWithIsPending(bool isPending) {
    dao->deleteObjects(Predicate::equal("isPending", platform::store::boolValue(isPending)));
}
void UnsyncedItemRepositoryImpl::deleteItem(const UnsyncedItem& item) {
    dao->deleteObjects(recordMatch(item));
}
// Can remove several records at once, for instance one matching by id and another by name.
void UnsyncedItemRepositoryImpl::deleteOperationItem(const OperationItem& item,
                                                     const std::string& directoryName) {
    dao->deleteObjects(eventMatch(item, directoryName));
}

std::optional<UnsyncedItem> UnsyncedItemRepositoryImpl::find(const OperationItem& item,
                                                             const std::string& directoryName) {
    auto found = dao->fetchAll(eventMatch(item, directoryName), {});
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<UnsyncedItem> UnsyncedItemRepositoryImpl::fetchAll(const Predicate& predicate) {
    return dao->fetchAll(predicate, {});
}

void UnsyncedItemRepositoryImpl::transaction(const std::function<void()>& block) {
    dao->transaction(block);
}

}  // namespace tessel
