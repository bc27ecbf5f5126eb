#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserver.h"

#include "TesselDAO/FatalError.h"

namespace tessel::dao {

void DefaultPersistentHistoryObserver::startObserving() {
    fatalError("");
}
void DefaultPersistentHistoryObserver::cleanHistory() {
    fatalError("");
}

std::shared_ptr<PersistentHistoryObserver> PersistentHistoryObserverKey::liveValue() {
    // Never destroyed: the registry may rebuild its value from a worker thread during exit.
    static const auto* placeholder =
        new std::shared_ptr<PersistentHistoryObserver>(std::make_shared<DefaultPersistentHistoryObserver>());
    return *placeholder;
}

}  // namespace tessel::dao
