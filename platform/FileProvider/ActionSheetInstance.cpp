/*
 * Keeps one action sheet per domain on the session bus, with ownership of a bus name as the lock.
 * claim publishes an object that can raise the sheet, then asks for the name: the start that gets
 * it receives the instance, and a later one calls the owner's raise method and receives null. The
 * name is held through the instance's connection, so the instance must live as long as the sheet.
 */
#include "FileProvider/ActionSheetInstance.h"

#include <sdbus-c++/sdbus-c++.h>

#include "FileProvider/DBusDomainHosts.h"
#include "Foundation/Error.h"
#include "Ipc/SessionBus.h"

namespace platform::fileprovider {

namespace {

foundation::Error sheetBusError(const std::string& what, const sdbus::Error& e) {
    return foundation::Error(ipc::kIpcErrorDomain, 1, what + ": " + e.getName() + ": " + e.getMessage(),
                             nullptr, {{"DBusErrorName", e.getName()}});
}

}  // namespace

// Returns an empty string for an unusable identifier. The full name is checked too, since the
// suffix can push a valid identifier past the bus's length limit.
std::string ActionSheetInstance::busName(const std::string& domainIdentifier) {
    std::string name = domainIdentifier + ".ItemActions";
    return isValidBusName(domainIdentifier) && isValidBusName(name) ? name : std::string();
}

std::unique_ptr<ActionSheetInstance> ActionSheetInstance::claim(const std::string& domainIdentifier,
                                                                std::function<void()> raise,
                                                                ipc::CallerCredentials credentials) {
    const std::string name = busName(domainIdentifier);
    if (name.empty())
        throw foundation::Error(ipc::kIpcErrorDomain, 2,
                                "Not a usable domain identifier: " + domainIdentifier);
    std::unique_ptr<ActionSheetInstance> instance(new ActionSheetInstance());
    instance->credentials_ = credentials ? std::move(credentials) : ipc::busDaemonCredentials();
    try {
        instance->connection_ = sdbus::createSessionBusConnection();
        // The object answers before the name is taken, so a second start that finds the name
        // can always reach it.
        instance->object_ = sdbus::createObject(*instance->connection_, kObjectPath);
        // The handler runs on the event loop's thread, possibly before claim returns. It holds a
        // plain pointer, which stays valid because the instance owns the object the handler is
        // registered on.
        auto* self = instance.get();
        instance->object_->registerMethod(kRaise)
            .onInterface(kInterface)
            .implementedAs([self, raise = std::move(raise)] {
                if (!ipc::isCurrentCallerAllowed(*self->object_, self->credentials_))
                    throw sdbus::Error(ipc::kAccessDeniedError, "Not a start of this session's user");
                if (raise) raise();
            });
        instance->object_->finishRegistration();
        instance->connection_->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
        throw sheetBusError("Cannot connect to the session bus", e);
    }
    try {
        instance->connection_->requestName(name);
        return instance;
    } catch (const sdbus::Error&) {
        // Taken: the running sheet is asked to come forward.
    }
    instance.reset();
    try {
        auto connection = sdbus::createSessionBusConnection();
        sdbus::createProxy(*connection, name, kObjectPath)
            ->callMethod(kRaise)
            .onInterface(kInterface)
            .withTimeout(std::chrono::seconds(10));
    } catch (const sdbus::Error&) {
        // The running sheet ended meanwhile: nothing to raise.
    }
    return nullptr;
}

ActionSheetInstance::~ActionSheetInstance() {
    // The loop stops before the object goes, so no raise call is in progress while it is removed.
    // The connection is null when claim failed to create it.
    if (connection_) connection_->leaveEventLoop();
    object_.reset();
}

}  // namespace platform::fileprovider
