#include "Domain/Item/NotificationNames.h"

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"

namespace tessel::notification {

// The names are never destroyed: timer and bus threads post and compare them while the process
// exits, after static destructors have started.

const std::string& appIdentifier() {
    static const auto* value = new std::string(Injected<AppEnvironmentKey>()->appIdentifier());
    return *value;
}

const std::string& fileSyncDidStart() {
    static const auto* value = new std::string(appIdentifier() + ".fileSyncDidStart");
    return *value;
}

const std::string& fileSyncDidEnd() {
    static const auto* value = new std::string(appIdentifier() + ".fileSyncDidEnd");
    return *value;
}

const std::string& fileSyncDidFail() {
    static const auto* value = new std::string(appIdentifier() + ".fileSyncDidFail");
    return *value;
}

const std::string& authStatusDidChange() {
    static const auto* value = new std::string(appIdentifier() + ".authStatusDidChange");
    return *value;
}

}  // namespace tessel::notification
