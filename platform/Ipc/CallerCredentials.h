#pragma once
// Who may call a service of ours on the session bus: only a process running as this process's
// user. The session bus may carry other users' processes (a shared or misconfigured bus), and
// none of them may drive our programs.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace sdbus {
class IObject;
}

namespace platform::ipc {

inline constexpr const char* kAccessDeniedError = "org.freedesktop.DBus.Error.AccessDenied";

// The user a bus peer runs as, by its unique name; none when the bus cannot tell.
using CallerCredentials = std::function<std::optional<uid_t>(const std::string& sender)>;

// Whether a caller may be served: only one that provably runs as `ourUid`.
bool isCallerAllowed(std::optional<uid_t> callerUid, uid_t ourUid);

// The bus daemon's answer (GetConnectionUnixUser), asked over a connection of its own, opened at
// the first lookup: lookups run inside handlers of the serving connection.
CallerCredentials busDaemonCredentials();

// Whether the call `object` is handling now comes from a process of this process's user.
bool isCurrentCallerAllowed(const sdbus::IObject& object, const CallerCredentials& credentials);

}  // namespace platform::ipc
