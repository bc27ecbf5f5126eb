/*
 * Every operation ends in dao::fatalError, whatever its arguments, which is why the parameters are
 * left unnamed. LocalItemRepositoryKey::liveValue builds this object without trouble, so a process
 * that merely holds the repository keeps running until its first call. The object has no state,
 * and the calls need no order.
 */
#include "Data/Repository/LocalItemRepository.h"

#include "TesselDAO/FatalError.h"

namespace tessel {

// There is no return statement here or in the other methods with a result: they rely on fatalError
// not returning, since flowing off the end would be undefined behaviour.
LocalItemRepository::ReadMark MockLocalItemRepository::markRead() {
    dao::fatalError("");
}
void MockLocalItemRepository::deleteItem(const ItemIdentifier&) {
    dao::fatalError("");
}
void MockLocalItemRepository::deleteItems(const std::vector<ItemIdentifier>&) {
    dao::fatalError("");
}
LocalItem MockLocalItemRepository::addOrUpdate(const Item&) {
    dao::fatalError("");
}
LocalItem MockLocalItemRepository::addOrUpdate(const Item&, const SystemItemDates&, std::uint64_t) {
    dao::fatalError("");
}
std::vector<std::optional<LocalItem>> MockLocalItemRepository::addOrUpdate(const std::vector<Item>&,
                                                                           const ReadMark&) {
    dao::fatalError("");
}
LocalItem MockLocalItemRepository::renew(const LocalItem&) {
    dao::fatalError("");
}
std::optional<LocalItem> MockLocalItemRepository::item(std::int64_t) {
    dao::fatalError("");
}
std::optional<LocalItem> MockLocalItemRepository::storedItem(std::int64_t) {
    dao::fatalError("");
}
std::optional<LocalItem> MockLocalItemRepository::item(const ItemIdentifier&) {
    dao::fatalError("");
}
std::optional<LocalItem> MockLocalItemRepository::item(const ItemIdentifier&, const std::string&) {
    dao::fatalError("");
}
LocalItem MockLocalItemRepository::makeLocalItem(const Item&) {
    dao::fatalError("");
}
std::string MockLocalItemRepository::directoryPath(std::int64_t) {
    dao::fatalError("");
}

}  // namespace tessel
