#pragma once
// The running Qt application as the shared library sees it: the main queue is the Qt event
// loop of the main thread. The desktop has no dock to hide an icon from: an accessory
// application simply has no ordinary window open, only its tray icon; and no application-wide
// activation either: each window comes forward when it is opened.

#include <atomic>

#include "Application/Application.h"

namespace platform::ui {

class QtApplication final : public application::Application {
public:
    // Needs the QApplication of the process to exist; `work` runs in its event loop, in order.
    void async(std::function<void()> work) override;
    void setActivationPolicy(application::ActivationPolicy policy) override;
    // Changes no window's place in the stacking order (see the definition).
    void activate() override;

    application::ActivationPolicy activationPolicy() const { return policy_.load(); }

private:
    std::atomic<application::ActivationPolicy> policy_{application::ActivationPolicy::accessory};
};

}  // namespace platform::ui
