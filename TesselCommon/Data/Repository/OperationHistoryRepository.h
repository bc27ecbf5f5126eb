/*
 * Both calls go straight through to the injected data-access object; nothing is cached, filtered
 * or caught here, so a store error reaches the caller as thrown. Callers hold the abstract class,
 * obtained through the key, so another implementation can take its place.
 */
#pragma once
// Writes and clears the history of synchronised operations.

#include <memory>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Data/DAO/OperationRecordDAOs.h"

namespace tessel {

class OperationHistoryRepository {
public:
    virtual ~OperationHistoryRepository() = default;
    virtual void deleteAll() = 0;
    virtual void save(const std::vector<OperationHistory>& records) = 0;
};

class OperationHistoryRepositoryImpl final : public OperationHistoryRepository {
public:
    void deleteAll() override { dao->deleteAll(); }
    void save(const std::vector<OperationHistory>& records) override { dao->save(records); }

private:
    Injected<OperationHistoryDAOKey> dao;
};

struct OperationHistoryRepositoryKey {
    using Value = OperationHistoryRepository;
    static std::shared_ptr<OperationHistoryRepository> liveValue() {
        return std::make_shared<OperationHistoryRepositoryImpl>();
    }
};

}  // namespace tessel
