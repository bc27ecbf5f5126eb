#pragma once
// The session-bus conversation between the client and a domain's host process. The host owns the
// bus name equal to the domain identifier; its manager object answers the manager calls, and each
// service its extension offers is an object of its own whose interface is the service's protocol.

namespace platform::fileprovider::hostprotocol {

inline constexpr const char* kManagerObjectPath = "/com/veltiq/tessel/FileProvider";
inline constexpr const char* kManagerInterface = "com.veltiq.tessel.FileProvider.Host";
// SignalEnumerator(s container) -> ()
inline constexpr const char* kSignalEnumerator = "SignalEnumerator";
// ServiceNames(s itemIdentifier) -> (as names)
inline constexpr const char* kServiceNames = "ServiceNames";
// SignalErrorResolved(s errorDomain, x code) -> (): the cause of that error is gone (the user
// signed in again, say); the host lifts the pause of that error only.
inline constexpr const char* kSignalErrorResolved = "SignalErrorResolved";
// ImportFolder(s folder) -> (): copy the folder (an absolute path) into the domain's folder and send
// its items as an import; answers once the copy has started, with an error when the folder
// cannot be imported.
inline constexpr const char* kImportFolder = "ImportFolder";
// Quit() -> (): the domain was removed; the host ends.
inline constexpr const char* kQuit = "Quit";
// WaitUntilSettled(u timeoutMilliseconds) -> (b settled): answers once the host has nothing left to
// do of its own accord (nothing runs, is asked for or waits for a retry or its quiet period), or
// false at the timeout. Development and test builds only: tests wait on it instead of guessing
// how long the host needs.
inline constexpr const char* kWaitUntilSettled = "WaitUntilSettled";

// The object of the service source (one per host: the extension offers one service).
inline constexpr const char* kServiceObjectPath = "/com/veltiq/tessel/FileProvider/Service";

inline constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

}  // namespace platform::fileprovider::hostprotocol
