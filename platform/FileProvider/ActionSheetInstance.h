#pragma once
// At most one sign-in sheet per domain in the user's session: the sheet owns a bus name derived
// from the domain identifier for as long as it runs; a second start finds the name taken, asks
// the running sheet to come forward, and gives up. Only a start by this session's user is heard.

#include <functional>
#include <memory>
#include <string>

#include "Ipc/CallerCredentials.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace platform::fileprovider {

class ActionSheetInstance {
public:
    // Raise() -> (): the running sheet comes forward.
    static constexpr const char* kObjectPath = "/com/veltiq/tessel/ItemActions";
    static constexpr const char* kInterface = "com.veltiq.tessel.ItemActions";
    static constexpr const char* kRaise = "Raise";

    // "<domain identifier>.ItemActions"; empty when that is no valid bus name.
    static std::string busName(const std::string& domainIdentifier);

    // This process's claim on the domain's sheet, or none when another process holds it (which
    // was then asked to raise its sheet). `raise` runs on a bus thread of its own, for callers of
    // this process's user only (`credentials` defaults to the bus daemon's answer). Throws an
    // Error of the Ipc domain when the bus cannot be reached or the identifier makes no bus name.
    static std::unique_ptr<ActionSheetInstance> claim(const std::string& domainIdentifier,
                                                      std::function<void()> raise,
                                                      ipc::CallerCredentials credentials = {});
    ~ActionSheetInstance();

private:
    ActionSheetInstance() = default;

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    ipc::CallerCredentials credentials_;
};

}  // namespace platform::fileprovider
