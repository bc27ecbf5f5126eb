#pragma once
// The running Qt application as the shared library sees it: the main queue is the Qt event
// loop of the main thread, and "regular" versus "accessory" decides whether activation raises
// the application's windows. The desktop has no dock to hide an icon from: an accessory
// application simply has no ordinary window open, only its tray icon.

#include <atomic>

#include "Application/Application.h"

namespace platform::ui {

class QtApplication final : public application::Application {
public:
    // Needs the QApplication of the process to exist; `work` runs in its event loop, in order.
    void async(std::function<void()> work) override;
    void setActivationPolicy(application::ActivationPolicy policy) override;
    // Raises and activates the visible windows (not popups).
    void activate() override;

    application::ActivationPolicy activationPolicy() const { return policy_.load(); }

private:
    std::atomic<application::ActivationPolicy> policy_{application::ActivationPolicy::accessory};
};

}  // namespace platform::ui
