#include "Domain/Item/NotificationNames.h"

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"

namespace tessel::notification {

const std::string& appIdentifier() {
    static const std::string value = Injected<AppEnvironmentKey>()->appIdentifier();
    return value;
}

const std::string& fileSyncDidStart() {
    static const std::string value = appIdentifier() + ".fileSyncDidStart";
    return value;
}

const std::string& fileSyncDidEnd() {
    static const std::string value = appIdentifier() + ".fileSyncDidEnd";
    return value;
}

const std::string& fileSyncDidFail() {
    static const std::string value = appIdentifier() + ".fileSyncDidFail";
    return value;
}

const std::string& authStatusDidChange() {
    static const std::string value = appIdentifier() + ".authStatusDidChange";
    return value;
}

}  // namespace tessel::notification
