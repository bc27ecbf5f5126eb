#pragma once
// The local item cache in the store: one row per server id.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Data/LocalItem/LocalItem.h"
#include "TesselDAO/CoreData/GenericDAO.h"

namespace tessel {

class LocalItemDAO {
public:
    virtual ~LocalItemDAO() = default;
    virtual std::optional<LocalItem> get(std::int64_t id) = 0;
    // The record with this parent and exactly this name (case and accents significant).
    virtual std::optional<LocalItem> find(std::int64_t parentId, const std::string& name) = 0;
    // Inserts or updates by id; the record as stored (dates the store kept come back).
    virtual std::optional<LocalItem> save(const LocalItem& item) = 0;
    // True when a record was deleted.
    virtual bool deleteItem(std::int64_t id) = 0;
    // Empties the table in one recorded batch delete.
    virtual void deleteAll() = 0;
    // Runs `block` as one transaction: the calls it makes join it. Without a store (a stand-in),
    // it just runs the block.
    virtual void transaction(const std::function<void()>& block) { block(); }
};

class LocalItemDAOImpl final : public LocalItemDAO, public dao::GenericDAO<LocalItem> {
public:
    std::optional<LocalItem> get(std::int64_t id) override;
    std::optional<LocalItem> find(std::int64_t parentId, const std::string& name) override;
    std::optional<LocalItem> save(const LocalItem& item) override;
    bool deleteItem(std::int64_t id) override;
    void deleteAll() override { GenericDAO::deleteAll(); }
    void transaction(const std::function<void()>& block) override { perform(block); }
    using dao::GenericDAO<LocalItem>::save;
};

struct LocalItemDAOKey {
    using Value = LocalItemDAO;
    static std::shared_ptr<LocalItemDAO> liveValue() { return std::make_shared<LocalItemDAOImpl>(); }
};

}  // namespace tessel
