#include "Ipc/ApplicationInstance.h"

#include <sdbus-c++/sdbus-c++.h>

#include "Foundation/Error.h"
#include "Ipc/SessionBus.h"

namespace platform::ipc {

namespace {
// A running owner answers at once; a hung one must not keep the later start waiting long.
constexpr std::uint64_t kShowTimeoutMicroseconds = 5'000'000;

foundation::Error claimError(const std::string& what, const sdbus::Error& e) {
    return foundation::Error(kIpcErrorDomain, 1, what + ": " + e.getName() + ": " + e.getMessage());
}
}  // namespace

ApplicationInstance::Claim ApplicationInstance::claim(const std::string& busName,
                                                      CallerCredentials credentials) {
    std::unique_ptr<ApplicationInstance> instance(new ApplicationInstance);
    instance->credentials_ = credentials ? std::move(credentials) : busDaemonCredentials();
    try {
        instance->connection_ = sdbus::createSessionBusConnection();
        // The object exists before the name does, so a start that finds the name can always
        // reach "Show".
        instance->object_ = sdbus::createObject(*instance->connection_, kObjectPath);
        auto* self = instance.get();
        instance->object_->registerMethod("Show").onInterface(kInterface).implementedAs([self]() {
            if (!isCurrentCallerAllowed(*self->object_, self->credentials_))
                throw sdbus::Error(kAccessDeniedError, "Not a start of this session's user");
            self->showRequested();
        });
        instance->object_->finishRegistration();
    } catch (const sdbus::Error& e) {
        throw claimError("Cannot connect to the session bus", e);
    }

    // Two rounds: an owner that quits between our request and our call leaves the name free.
    for (int round = 0; round < 2; ++round) {
        try {
            // Without queueing: when another process holds the name the request fails at once.
            instance->connection_->requestName(busName);
            instance->busName_ = busName;
            instance->connection_->enterEventLoopAsync();
            return {std::move(instance), false};
        } catch (const sdbus::Error&) {
        }
        try {
            auto proxy = sdbus::createProxy(*instance->connection_, busName, kObjectPath);
            proxy->callMethod("Show").onInterface(kInterface).withTimeout(kShowTimeoutMicroseconds);
            return {nullptr, true};
        } catch (const sdbus::Error& e) {
            if (e.getName() != "org.freedesktop.DBus.Error.ServiceUnknown" &&
                e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner")
                break;
        }
    }
    // The owner hung or refused; this start still leaves rather than run twice.
    return {nullptr, false};
}

ApplicationInstance::~ApplicationInstance() {
    if (!connection_) return;
    connection_->leaveEventLoop();
    // Released with an answer, so a start right after this one ends finds the name free.
    if (!busName_.empty()) {
        try {
            connection_->releaseName(busName_);
        } catch (const sdbus::Error&) {
        }
    }
}

void ApplicationInstance::onShowRequested(std::function<void()> handler) {
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        handler_ = handler;
        pending = pending_;
        pending_ = false;
    }
    if (pending && handler) handler();
}

void ApplicationInstance::showRequested() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (!handler_) {
            pending_ = true;
            return;
        }
        handler = handler_;
    }
    handler();
}

}  // namespace platform::ipc
