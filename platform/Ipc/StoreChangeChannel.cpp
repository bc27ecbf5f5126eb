#include "Ipc/StoreChangeChannel.h"

#include <sdbus-c++/sdbus-c++.h>

#include "Ipc/SessionBus.h"

namespace platform::ipc {

namespace {
const SignalName kChanged{kStoreObjectPath, kStoreInterface, kStoreChangedMember};
}

std::shared_ptr<DBusStoreChangeChannel> DBusStoreChangeChannel::defaultChannel() {
    static auto channel = [] {
        SessionBus::shared();
        return std::make_shared<DBusStoreChangeChannel>();
    }();
    return channel;
}

void DBusStoreChangeChannel::post(const std::string& storePath, std::int64_t transactionId) {
    SessionBus::shared()->emit(kChanged,
                               [&](sdbus::Message& message) { message << storePath << transactionId; });
}

StoreChangeChannel::ObserverId DBusStoreChangeChannel::addObserver(const std::string& storePath,
                                                                   Observer observer) {
    auto bus = SessionBus::shared();
    std::weak_ptr<SessionBus> weakBus = bus;
    return bus->listen(kChanged,
                       [storePath, weakBus, observer = std::move(observer)](sdbus::Message& message) {
                           std::string path;
                           std::int64_t transactionId = 0;
                           message >> path >> transactionId;
                           if (path != storePath) return;
                           auto bus = weakBus.lock();
                           observer(transactionId, bus && message.getSender() == bus->uniqueName());
                       });
}

void DBusStoreChangeChannel::removeObserver(ObserverId id) {
    SessionBus::shared()->unlisten(id);
}

}  // namespace platform::ipc
