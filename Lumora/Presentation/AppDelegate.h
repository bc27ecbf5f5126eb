#pragma once
// The application's launch duties that are not scenes: crash reporting is configured once the
// launch has finished, and the application keeps running when its last window closes.

#include "Managers/RemoteLoggerService.h"

namespace tessel {

class AppDelegate {
public:
    AppDelegate();

    // Configures crash reporting; nothing else happens at launch here.
    void applicationDidFinishLaunching();
    static bool applicationSupportsSecureRestorableState() { return true; }
    // The tray stays when every window has closed.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

private:
    RemoteLoggerService remoteLoggerService;
};

}  // namespace tessel
