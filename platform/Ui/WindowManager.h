#pragma once
// The application's ordinary windows, one per identifier ("onboarding", "transferCenter",
// "settings"): opening a window that is already open brings it forward instead of making a
// second one.

#include <string>

namespace platform::ui {

class WindowManager {
public:
    virtual ~WindowManager() = default;
    virtual void openWindow(const std::string& identifier) = 0;
    virtual void closeWindow(const std::string& identifier) = 0;
    virtual bool isWindowOpen(const std::string& identifier) const = 0;
};

}  // namespace platform::ui
