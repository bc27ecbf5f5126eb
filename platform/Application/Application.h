#pragma once
// The running application as the shared library sees it: its main queue, and whether it presents
// itself as a regular windowed application (task-bar entry, raised windows) or as a tray-only
// accessory. The desktop application provides the real one; processes without windows keep the
// headless one.

#include <functional>
#include <memory>
#include <mutex>

namespace platform::application {

enum class ActivationPolicy { regular, accessory };

class Application {
public:
    virtual ~Application() = default;

    // Runs `work` later on the main queue; works run one at a time, in the order given.
    virtual void async(std::function<void()> work) = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // Brings the application's windows to the front.
    virtual void activate() = 0;
};

// For processes without a user interface: work runs at once on the caller's thread, one call at
// a time, and the policy is only remembered, since there is no window to show or raise.
class HeadlessApplication final : public Application {
public:
    void async(std::function<void()> work) override;
    void setActivationPolicy(ActivationPolicy policy) override;
    void activate() override {}

    ActivationPolicy activationPolicy() const;

private:
    std::recursive_mutex queue_;
    mutable std::mutex mutex_;
    ActivationPolicy policy_ = ActivationPolicy::accessory;
};

}  // namespace platform::application
