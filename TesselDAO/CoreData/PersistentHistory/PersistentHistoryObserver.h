#pragma once
// Keeps a process up to date with the store's history: merges what the other process (and this
// one) committed, and deletes history both have merged.

#include <memory>

namespace tessel::dao {

class PersistentHistoryObserver {
public:
    virtual ~PersistentHistoryObserver() = default;
    virtual void startObserving() = 0;
    virtual void cleanHistory() = 0;
};

// The placeholder each process replaces at start; using it stops the process.
class DefaultPersistentHistoryObserver final : public PersistentHistoryObserver {
public:
    void startObserving() override;
    void cleanHistory() override;
};

struct PersistentHistoryObserverKey {
    using Value = PersistentHistoryObserver;
    static std::shared_ptr<PersistentHistoryObserver> liveValue();
};

}  // namespace tessel::dao
