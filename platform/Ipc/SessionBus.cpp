#include "Ipc/SessionBus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <vector>

#include "Foundation/Error.h"

namespace platform::ipc {

namespace {
foundation::Error busError(const std::string& what, const sdbus::Error& e) {
    return foundation::Error(kIpcErrorDomain, 1, what + ": " + e.getName() + ": " + e.getMessage());
}
}  // namespace

std::shared_ptr<SessionBus> SessionBus::shared() {
    static std::mutex mutex;
    static std::shared_ptr<SessionBus> bus;
    std::lock_guard lock(mutex);
    if (!bus) bus = std::make_shared<SessionBus>();
    return bus;
}

SessionBus::SessionBus() {
    try {
        connection_ = sdbus::createSessionBusConnection();
        uniqueName_ = connection_->getUniqueName();
        // The one match rule is installed before the dispatch thread starts, so no bus call
        // ever races the event loop for a reply.
        connection_->addMatch(
            std::string("type='signal',path_namespace='") + kObjectPathNamespace + "'",
            [this](sdbus::Message& message) { dispatch(message); }, sdbus::floating_slot);
        connection_->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
        throw busError("Cannot connect to the session bus", e);
    }
}

SessionBus::~SessionBus() {
    if (connection_) connection_->leaveEventLoop();
}

void SessionBus::emit(const SignalName& signal, const std::function<void(sdbus::Message&)>& writeArguments) {
    try {
        // A signal needs no registered object on the sender's side; building the message by hand
        // avoids an object registration per path.
        auto object = sdbus::createObject(*connection_, signal.objectPath);
        auto message = object->createSignal(signal.interface, signal.member);
        writeArguments(message);
        object->emitSignal(message);
    } catch (const sdbus::Error& e) {
        throw busError("Cannot send " + signal.interface + "." + signal.member, e);
    }
}

SessionBus::ListenerId SessionBus::listen(const SignalName& signal, Handler handler) {
    std::lock_guard lock(mutex_);
    auto id = nextId_++;
    listeners_.emplace(id, Listener{signal, std::make_shared<Handler>(std::move(handler))});
    return id;
}

void SessionBus::unlisten(ListenerId id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void SessionBus::dispatch(sdbus::Message& message) {
    SignalName name{message.getPath(), message.getInterfaceName(), message.getMemberName()};
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, listener] : listeners_)
            if (listener.signal == name) handlers.push_back(listener.handler);
    }
    // Handlers run outside the lock so they may add or remove listeners.
    for (const auto& handler : handlers) {
        message.rewind(true);
        try {
            (*handler)(message);
        } catch (...) {
            // A malformed signal from another process must not end the dispatch thread.
        }
    }
}

}  // namespace platform::ipc
