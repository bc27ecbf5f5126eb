#pragma once
// Writes, finds and deletes the records of transfers under way, failed or pending, and builds
// the predicates that tie a transfer event to the records it replaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Data/DAO/OperationRecordDAOs.h"
#include "Domain/OperationHistory/OperationItem.h"
#include "Store/Predicate.h"

namespace tessel {

// A record matches by its server id when it has one, or by its name in the same folder (known by
// path text or by server id); without a usable parent id, by path text and name only.
platform::store::Predicate recordMatch(const UnsyncedItem& item);
// The same rule for an event and the path text of its folder: both give one predicate for the
// same values.
platform::store::Predicate eventMatch(const OperationItem& item, const std::string& directoryName);

class UnsyncedItemRepository {
public:
    virtual ~UnsyncedItemRepository() = default;
    virtual void deleteAll() = 0;
    virtual void save(const std::vector<UnsyncedItem>& records) = 0;
    virtual void deleteWithIdf(std::int64_t idf) = 0;
    virtual void deleteWithParentId(std::int64_t parentId) = 0;
    virtual void deleteWithIsPending(bool isPending) = 0;
    virtual void deleteItem(const UnsyncedItem& item) = 0;
    virtual void deleteOperationItem(const OperationItem& item, const std::string& directoryName) = 0;
    // Any one matching record.
    virtual std::optional<UnsyncedItem> find(const OperationItem& item, const std::string& directoryName) = 0;
    virtual std::vector<UnsyncedItem> fetchAll(const platform::store::Predicate& predicate) = 0;
    // Runs `block` as one store transaction, which the operation history's writes in it join too
    // (they live in the same store); a failure in it rolls all of it back and is thrown.
    virtual void transaction(const std::function<void()>& block) { block(); }
};

class UnsyncedItemRepositoryImpl final : public UnsyncedItemRepository {
public:
    void deleteAll() override;
    void save(const std::vector<UnsyncedItem>& records) override;
    void deleteWithIdf(std::int64_t idf) override;
    void deleteWithParentId(std::int64_t parentId) override;
    void deleteWithIsPending(bool isPending) override;
    void deleteItem(const UnsyncedItem& item) override;
    void deleteOperationItem(const OperationItem& item, const std::string& directoryName) override;
    std::optional<UnsyncedItem> find(const OperationItem& item, const std::string& directoryName) override;
    std::vector<UnsyncedItem> fetchAll(const platform::store::Predicate& predicate) override;
    void transaction(const std::function<void()>& block) override;

private:
    Injected<UnsyncedItemDAOKey> dao;
};

struct UnsyncedItemRepositoryKey {
    using Value = UnsyncedItemRepository;
    static std::shared_ptr<UnsyncedItemRepository> liveValue() {
        return std::make_shared<UnsyncedItemRepositoryImpl>();
    }
};

}  // namespace tessel
