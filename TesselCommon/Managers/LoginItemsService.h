#pragma once
// Switches launching the application at login on and off, and tells whether it is on. The
// settings' checkbox is bound to it, and unlinking the account switches it off.

#include <memory>

#include "DI/ServiceRegistry.h"
#include "Logger/TesselLogger.h"
#include "Managers/SMAppServiceKey.h"

namespace tessel {

class LoginItemsService {
public:
    using Value = LoginItemsService;
    static std::shared_ptr<LoginItemsService> liveValue() { return std::make_shared<LoginItemsService>(); }

    // Never fails: a status that cannot be read counts as off (and is logged).
    bool isEnabled() const;
    // Both log every failure of the login-item service and pass it on, except the harmless
    // "already registered" and "not registered".
    void enableLaunchAtStartup();
    void disableLaunchAtStartup();

private:
    Injected<SMAppServiceKey> appService;
    TesselLogger logger{"LoginItemsService"};
};

}  // namespace tessel
