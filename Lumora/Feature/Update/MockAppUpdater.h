#pragma once
// The updater of the test context: remembers the setting and whether a check was asked for.

#include "Feature/Update/AppUpdater.h"

namespace tessel {

class MockAppUpdater final : public AppUpdater {
public:
    bool automaticallyChecksForUpdates() const override { return automaticallyChecks; }
    void setAutomaticallyChecksForUpdates(bool value) override { automaticallyChecks = value; }
    void checkForUpdates() override { checkForUpdatesCalled = true; }

    bool automaticallyChecks = false;
    bool checkForUpdatesCalled = false;
};

}  // namespace tessel
