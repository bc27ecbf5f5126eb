#pragma once
// The installed edition's name, for the titles of the onboarding screens.

#include <string>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"

namespace tessel {

class AppNameModel {
public:
    InjectedMember<AppEnvironmentKey, std::string> appName{
        [](const AppEnvironment& environment) { return environment.appName(); }};
};

}  // namespace tessel
