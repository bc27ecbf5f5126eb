#include "Ipc/SessionBus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "Foundation/Error.h"

namespace platform::ipc {

namespace {
foundation::Error busError(const std::string& what, const sdbus::Error& e) {
    return foundation::Error(kIpcErrorDomain, 1, what + ": " + e.getName() + ": " + e.getMessage());
}
}  // namespace

std::shared_ptr<SessionBus> SessionBus::shared() {
    // Never destroyed: timer and worker threads post through the bus while the process exits,
    // after static destructors have started. Only the dispatch thread is stopped at exit, so no
    // handler runs once the objects it reaches may be gone.
    static auto* mutex = new std::mutex;
    static auto* bus = new std::shared_ptr<SessionBus>;
    std::lock_guard lock(*mutex);
    if (!*bus) {
        *bus = std::make_shared<SessionBus>();
        std::atexit([] {
            std::shared_ptr<SessionBus> opened;
            {
                std::lock_guard lock(*mutex);
                opened = *bus;
            }
            if (opened) opened->stopDispatching();
        });
    }
    return *bus;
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
        // Without the bus, signals no longer arrive and sending them fails with an Error; the
        // process goes on (the host's own connection decides whether it can).
        loop_ = std::make_unique<EventLoopThread>(*connection_, [](const std::string& reason) {
            std::cerr << "the session bus connection ended: " << reason << std::endl;
        });
    } catch (const sdbus::Error& e) {
        throw busError("Cannot connect to the session bus", e);
    }
}

SessionBus::~SessionBus() {
    stopDispatching();
}

void SessionBus::stopDispatching() {
    // The dispatch thread cannot join itself (a handler that ends the process runs on it).
    if (!loop_ || dispatchThread_.load() == std::this_thread::get_id()) return;
    std::call_once(stopped_, [this] { loop_->stop(); });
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
    dispatchThread_.store(std::this_thread::get_id());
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
