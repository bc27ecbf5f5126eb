#include "Ipc/StoreChangeChannel.h"

#include <sdbus-c++/sdbus-c++.h>

#include "Ipc/SessionBus.h"

namespace platform::ipc {

namespace {
// Never destroyed: posts reach it from other threads while the process exits.
const SignalName& kChanged = *new SignalName{kStoreObjectPath, kStoreInterface, kStoreChangedMember};
}  // namespace

std::shared_ptr<DBusStoreChangeChannel> DBusStoreChangeChannel::defaultChannel() {
    static const auto* channel = new std::shared_ptr([] {
        SessionBus::shared();
        return std::make_shared<DBusStoreChangeChannel>();
    }());  // never destroyed, like the bus
    return *channel;
}

void DBusStoreChangeChannel::post(const std::string& storePath, std::int64_t transactionId) {
    SessionBus::shared()->emit(kChanged,
                               [&](sdbus::Message& message) { message << storePath << transactionId; });
}

StoreChangeChannel::ObserverId DBusStoreChangeChannel::addObserver(const std::string& storePath,
                                                                   Observer observer) {
    auto bus = SessionBus::shared();
    // The name is copied, not the bus: a handler that held the bus could drop its last reference
    // on the dispatch thread at exit, and the bus cannot stop its own thread.
    std::string ownName = bus->uniqueName();
    return bus->listen(kChanged,
                       [storePath, ownName, observer = std::move(observer)](sdbus::Message& message) {
                           std::string path;
                           std::int64_t transactionId = 0;
                           message >> path >> transactionId;
                           if (path != storePath) return;
                           observer(transactionId, message.getSender() == ownName);
                       });
}

void DBusStoreChangeChannel::removeObserver(ObserverId id) {
    SessionBus::shared()->unlisten(id);
}

}  // namespace platform::ipc
