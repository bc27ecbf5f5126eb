#pragma once
// Keeps a desktop application to one process per user session: the first process owns a bus
// name of the application on the session bus; a later start finds it taken, asks the owner to
// show itself and leaves. Works before any window-system connection exists, so the later start
// never opens a display. Only a start by this session's user is heard.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Ipc/CallerCredentials.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace platform::ipc {

class ApplicationInstance {
public:
    // Where the owner answers "Show".
    static constexpr const char* kObjectPath = "/com/veltiq/tessel/Application";
    static constexpr const char* kInterface = "com.veltiq.tessel.Application";

    // Result of a start: either this process now owns `busName` (`instance` is set), or another
    // process did and has been asked to show itself (`instance` is null, `shownOther` says
    // whether it answered).
    struct Claim {
        std::unique_ptr<ApplicationInstance> instance;
        bool shownOther = false;
    };

    // Throws an Error of kIpcErrorDomain when the session bus cannot be reached. `credentials`
    // (who a caller runs as) defaults to the bus daemon's answer.
    static Claim claim(const std::string& busName, CallerCredentials credentials = {});

    ~ApplicationInstance();
    ApplicationInstance(const ApplicationInstance&) = delete;
    ApplicationInstance& operator=(const ApplicationInstance&) = delete;

    // `handler` runs on the bus's own thread for every later start; requests that came before a
    // handler was set are handed to it at once (one call for any number of them).
    void onShowRequested(std::function<void()> handler);

private:
    ApplicationInstance() = default;
    void showRequested();

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    CallerCredentials credentials_;
    std::string busName_;  // set once owned
    std::mutex mutex_;
    std::function<void()> handler_;
    bool pending_ = false;
};

}  // namespace platform::ipc
