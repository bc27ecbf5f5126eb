/*
 * Decides whether a D-Bus call is served by turning the sender's bus name into a uid and comparing
 * it with this process's own; a failed lookup counts as a refusal.
 */
#include "Ipc/CallerCredentials.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace platform::ipc {

// An exact match: with `ourUid` 1000, a caller with uid 0 is refused too.
bool isCallerAllowed(std::optional<uid_t> callerUid, uid_t ourUid) {
    return callerUid && *callerUid == ourUid;
}

CallerCredentials busDaemonCredentials() {
    struct Lookup {
        std::mutex mutex;
        std::unique_ptr<sdbus::IConnection> connection;
    };
    // Shared because std::function must be copyable and a mutex is not; copies use one connection.
    auto lookup = std::make_shared<Lookup>();
    return [lookup](const std::string& sender) -> std::optional<uid_t> {
        std::lock_guard lock(lookup->mutex);
        try {
            // If opening throws, the pointer stays null and the next lookup tries again.
            if (!lookup->connection) lookup->connection = sdbus::createSessionBusConnection();
            std::uint32_t uid = 0;
            sdbus::createProxy(*lookup->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus")
                ->callMethod("GetConnectionUnixUser")
                .onInterface("org.freedesktop.DBus")
                .withArguments(sender)
                .storeResultsTo(uid);
            return static_cast<uid_t>(uid);
        } catch (const sdbus::Error&) {
            return std::nullopt;
        }
    };
}

bool isCurrentCallerAllowed(const sdbus::IObject& object, const CallerCredentials& credentials) {
    const sdbus::Message* message = object.getCurrentlyProcessedMessage();
    // Calling an empty std::function would throw, so it is refused here.
    if (!message || !credentials) return false;
    return isCallerAllowed(credentials(message->getSender()), ::getuid());
}

}  // namespace platform::ipc
