#include "Ipc/NotificationCenter.h"

#include <sdbus-c++/sdbus-c++.h>

#include "Ipc/SessionBus.h"

namespace platform::ipc {

namespace {
// Never destroyed: posts reach it from other threads while the process exits.
const SignalName& kPosted =
    *new SignalName{kNotificationsObjectPath, kNotificationsInterface, kNotificationsMember};
}  // namespace

std::shared_ptr<DBusNotificationCenter> DBusNotificationCenter::defaultCenter() {
    static const auto* center = new std::shared_ptr([] {
        SessionBus::shared();  // fail here, not on the first post, when there is no bus
        return std::make_shared<DBusNotificationCenter>();
    }());  // never destroyed, like the bus
    return *center;
}

void DBusNotificationCenter::post(const std::string& name) {
    SessionBus::shared()->emit(kPosted, [&](sdbus::Message& message) { message << name; });
}

NotificationCenter::ObserverId DBusNotificationCenter::addObserver(const std::string& name,
                                                                   Observer observer) {
    return SessionBus::shared()->listen(kPosted,
                                        [name, observer = std::move(observer)](sdbus::Message& message) {
                                            std::string posted;
                                            message >> posted;
                                            // Names are compared whole: a name that merely starts like ours
                                            // is another notification.
                                            if (posted == name) observer(posted);
                                        });
}

void DBusNotificationCenter::removeObserver(ObserverId id) {
    SessionBus::shared()->unlisten(id);
}

}  // namespace platform::ipc
