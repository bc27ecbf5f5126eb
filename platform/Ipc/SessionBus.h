#pragma once
// One connection of this process to the D-Bus session bus, with its own dispatch thread. The
// notification center and the store-change channel share it, so a process holds one connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Ipc/EventLoopThread.h"

namespace sdbus {
class IConnection;
class Message;
}  // namespace sdbus

namespace platform::ipc {

// Errors of this layer: the session bus cannot be reached or refused a signal.
inline constexpr const char* kIpcErrorDomain = "com.veltiq.tessel.Ipc";

// Every signal of ours lives below this path, so one match rule covers them all.
inline constexpr const char* kObjectPathNamespace = "/com/veltiq/tessel";

struct SignalName {
    std::string objectPath;
    std::string interface;
    std::string member;
    auto operator<=>(const SignalName&) const = default;
};

class SessionBus {
public:
    using Handler = std::function<void(sdbus::Message&)>;
    using ListenerId = std::uint64_t;

    // The process's connection, opened on first use. Throws an Error of kIpcErrorDomain when no
    // session bus is available.
    static std::shared_ptr<SessionBus> shared();

    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Sends one signal; `writeArguments` appends its arguments. Safe from any thread.
    void emit(const SignalName& signal, const std::function<void(sdbus::Message&)>& writeArguments);

    // Calls `handler` on the dispatch thread for every such signal from any process on the bus,
    // this one included, until `unlisten`.
    ListenerId listen(const SignalName& signal, Handler handler);
    void unlisten(ListenerId id);

    // This connection's unique name, so a receiver can tell its own signals apart.
    const std::string& uniqueName() const { return uniqueName_; }

private:
    void dispatch(sdbus::Message& message);
    // Ends the dispatch thread; later signals to this process are no longer delivered.
    void stopDispatching();

    struct Listener {
        SignalName signal;
        std::shared_ptr<Handler> handler;
    };

    std::unique_ptr<sdbus::IConnection> connection_;
    // After the connection: stopped before it closes.
    std::unique_ptr<EventLoopThread> loop_;
    std::string uniqueName_;
    std::mutex mutex_;
    std::map<ListenerId, Listener> listeners_;
    ListenerId nextId_ = 1;
    std::atomic<std::thread::id> dispatchThread_{};
    std::once_flag stopped_;
};

}  // namespace platform::ipc
