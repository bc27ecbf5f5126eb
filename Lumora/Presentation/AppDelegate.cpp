/*
 * Builds the crash reporting service from its project keys and the standard defaults, and
 * configures it after launch.
 */
#include "Presentation/AppDelegate.h"

#include <memory>

namespace tessel {

AppDelegate::AppDelegate()
    : remoteLoggerService(std::make_shared<RemoteLoggerProjectKeysImpl>(), StandardUserDefaults::standard()) {
}

void AppDelegate::applicationDidFinishLaunching() {
    remoteLoggerService.configure();
}

}  // namespace tessel
