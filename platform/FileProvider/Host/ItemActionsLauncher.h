#pragma once
// Starts the sign-in program the host runs when the service no longer accepts the user
// ("<program> --domain <identifier>") and reports its exit status on a thread of its own. One run
// at a time: a second start while one runs does nothing.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::fileprovider {

class ItemActionsLauncher {
public:
    // The exit status (0 for a completed sign-in), or -1 when the program ended by a signal.
    using ExitHandler = std::function<void(int status)>;

    ItemActionsLauncher(std::filesystem::path executable, std::string domainIdentifier);
    ItemActionsLauncher(const ItemActionsLauncher&) = delete;
    ItemActionsLauncher& operator=(const ItemActionsLauncher&) = delete;

    // Starts the program unless one runs; false (logged by the caller) when it cannot be started,
    // a missing program included. `onExit` runs once, on the watching thread, which outlives the
    // launcher (the program belongs to the user and may stay open): it must not reach anything
    // that may be gone by then.
    bool launch(ExitHandler onExit);
    bool running() const;

    const std::filesystem::path& executable() const { return executable_; }

private:
    std::filesystem::path executable_;
    std::string domainIdentifier_;
    struct Running {
        std::mutex mutex;
        pid_t pid = -1;
    };
    std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace platform::fileprovider
