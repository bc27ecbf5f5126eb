#pragma once
// Launching the main application at login: the status of its login item and the calls that add
// and remove it. The error codes are those callers already know from the login-item service.

#include <cstdint>

namespace platform::loginitems {

inline constexpr const char* kLoginItemsErrorDomain = "SMAppServiceErrorDomain";
// Removing an item that was never added.
inline constexpr std::int64_t kErrorJobNotFound = 6;
// Adding an item that is already there.
inline constexpr std::int64_t kErrorAlreadyRegistered = 12;

enum class Status : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

class AppService {
public:
    virtual ~AppService() = default;

    virtual Status status() const = 0;
    // Throws an Error of kLoginItemsErrorDomain with kErrorAlreadyRegistered when present.
    virtual void registerService() = 0;
    // Throws an Error of kLoginItemsErrorDomain with kErrorJobNotFound when absent.
    virtual void unregisterService() = 0;
    // Shows the desktop's own login-item settings, where the user approves an item.
    virtual void openSystemSettingsLoginItems() = 0;
};

}  // namespace platform::loginitems
