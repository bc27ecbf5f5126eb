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
    static auto placeholder = std::make_shared<DefaultPersistentHistoryObserver>();
    return placeholder;
}

}  // namespace tessel::dao
