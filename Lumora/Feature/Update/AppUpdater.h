#pragma once
// What the application asks of its updater: the automatic-check setting and a check the user
// asked for.

#include <memory>

namespace tessel {

class AppUpdater {
public:
    virtual ~AppUpdater() = default;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    virtual void checkForUpdates() = 0;
};

// The registration: one AppUpdaterImpl per process in the live context, one MockAppUpdater in
// the test context.
struct AppUpdaterKey {
    using Value = AppUpdater;
    static std::shared_ptr<AppUpdater> liveValue();
    static std::shared_ptr<AppUpdater> testValue();
};

}  // namespace tessel
