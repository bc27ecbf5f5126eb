#pragma once
// The extension's local item cache: one LocalItem per server item the host has received, kept in
// the shared store through LocalItemDAO. It translates host identifiers into server ids: the root
// container into the root item id, an item identifier into its decimal id. The host's temporary
// identifiers (items created here and not sent yet) have no server id: lookups answer none for
// them and deletions log and do nothing. One store operation runs at a time; the root-id lookup,
// which may ask the service, runs before the operation takes its turn.

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Data/DAO/LocalItemDAO.h"
#include "Data/Repository/LocalItemRepository.h"
#include "ExtensionLogger.h"
#include "Managers/RootConfigurationManager.h"
#include "StoreOrder.h"

namespace tessel {

class LocalItemRepositoryImpl final : public LocalItemRepository {
public:
    ReadMark markRead() override;
    void deleteItem(const ItemIdentifier& identifier) override;
    void deleteItems(const std::vector<ItemIdentifier>& identifiers) override;
    LocalItem addOrUpdate(const Item& item) override;
    LocalItem addOrUpdate(const Item& item, const SystemItemDates& systemItem,
                          std::uint64_t changedFields) override;
    std::vector<std::optional<LocalItem>> addOrUpdate(const std::vector<Item>& items,
                                                      const ReadMark& askedAt) override;
    LocalItem renew(const LocalItem& item) override;
    std::optional<LocalItem> item(std::int64_t id) override;
    std::optional<LocalItem> storedItem(std::int64_t id) override;
    std::optional<LocalItem> item(const ItemIdentifier& identifier) override;
    std::optional<LocalItem> item(const ItemIdentifier& parentIdentifier, const std::string& name) override;
    LocalItem makeLocalItem(const Item& item) override;
    // Stops at the root, at a missing record, at a store error, and at an id seen before (stored
    // parents that form a loop would otherwise never end the walk).
    std::string directoryPath(std::int64_t id) override;

    // The server id of an identifier: none for a text that is no server id (a temporary
    // identifier of the host's); throws what the root or container conversion throws (the trash
    // and the working set: CommonError.noItem; the root: the configuration fetch's error).
    static std::optional<std::int64_t> serverId(const ItemIdentifier& identifier, std::stop_token stop = {});

private:
    LocalItem save(const LocalItem& item);

    ExtensionLogger logger_{"repository"};
    Injected<LocalItemDAOKey> dao;
    Injected<RootConfigurationManagerKey> rootConfigurationManager;
    // Serialises the operations that change records or read several of them. An operation that
    // is one read of the store runs without it: the store's transaction makes that read whole,
    // so its answer is one it could give in some order of the operations, and the transfer
    // threads that look up an item each need not queue behind a write waiting for the store.
    std::mutex mutex_;
    // Every store is counted here once it is done (under `mutex_`, with the check that a listing
    // makes against it).
    StoreOrder order_;
};

}  // namespace tessel
