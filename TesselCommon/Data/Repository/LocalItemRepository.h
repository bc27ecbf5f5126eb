#pragma once
// The local item cache as the sync extension and the bookkeeping reach it. Only the sync
// extension installs a working implementation; elsewhere the placeholder stops the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Data/LocalItem/LocalItem.h"
#include "Domain/Item.h"
#include "FileProvider/ItemIdentifier.h"

namespace tessel {

class LocalItemRepository {
public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;

    // Where a read of the service stands among the cache's stores: taken before the read is sent
    // and handed back with its answer. Copies keep the read known to the cache while they live.
    class ReadMark {
    public:
        ReadMark() = default;
        ReadMark(std::uint64_t position, std::shared_ptr<const void> registration)
            : position_(position), registration_(std::move(registration)) {}
        // The number of stores made before the read was asked for.
        std::uint64_t position() const { return position_; }

    private:
        std::uint64_t position_ = 0;
        std::shared_ptr<const void> registration_;
    };

    virtual ~LocalItemRepository() = default;
    // Taken right before a read of the service is sent, for `addOrUpdate` of its answer.
    virtual ReadMark markRead() = 0;
    virtual void deleteItem(const ItemIdentifier& identifier) = 0;
    virtual void deleteItems(const std::vector<ItemIdentifier>& identifiers) = 0;
    // The record as stored; the record built from `item` when the store refuses it (logged).
    virtual LocalItem addOrUpdate(const Item& item) = 0;
    virtual LocalItem addOrUpdate(const Item& item, const SystemItemDates& systemItem,
                                  std::uint64_t changedFields) = 0;
    // A listing the service answered to a request marked `askedAt`: one record per item, in
    // order. A record stored since (the answer to a write or a lookup, which the service may have
    // given after it read the listing) is kept as it is: its item comes back absent.
    virtual std::vector<std::optional<LocalItem>> addOrUpdate(const std::vector<Item>& items,
                                                              const ReadMark& askedAt) = 0;
    // Stores `item` again as heard from the service now, when the cache still holds that very
    // version of it; the record as stored, or `item` itself when the cache moved on or fails.
    virtual LocalItem renew(const LocalItem& item) = 0;
    virtual std::optional<LocalItem> item(std::int64_t id) = 0;
    virtual std::optional<LocalItem> storedItem(std::int64_t id) = 0;
    virtual std::optional<LocalItem> item(const ItemIdentifier& identifier) = 0;
    virtual std::optional<LocalItem> item(const ItemIdentifier& parentIdentifier,
                                          const std::string& name) = 0;
    virtual LocalItem makeLocalItem(const Item& item) = 0;
    // The names of the folder's stored ancestors below the root, and its own, joined with "/".
    virtual std::string directoryPath(std::int64_t id) = 0;
};

// The placeholder of processes that keep no local item cache: every call stops the process.
class MockLocalItemRepository final : public LocalItemRepository {
public:
    ReadMark markRead() override;
    void deleteItem(const ItemIdentifier&) override;
    void deleteItems(const std::vector<ItemIdentifier>&) override;
    LocalItem addOrUpdate(const Item&) override;
    LocalItem addOrUpdate(const Item&, const SystemItemDates&, std::uint64_t) override;
    std::vector<std::optional<LocalItem>> addOrUpdate(const std::vector<Item>&, const ReadMark&) override;
    LocalItem renew(const LocalItem&) override;
    std::optional<LocalItem> item(std::int64_t) override;
    std::optional<LocalItem> storedItem(std::int64_t) override;
    std::optional<LocalItem> item(const ItemIdentifier&) override;
    std::optional<LocalItem> item(const ItemIdentifier&, const std::string&) override;
    LocalItem makeLocalItem(const Item&) override;
    std::string directoryPath(std::int64_t) override;
};

struct LocalItemRepositoryKey {
    using Value = LocalItemRepository;
    static std::shared_ptr<LocalItemRepository> liveValue() {
        return std::make_shared<MockLocalItemRepository>();
    }
};

}  // namespace tessel
