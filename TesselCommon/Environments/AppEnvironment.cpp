#include "Environments/AppEnvironment.h"

#include "Environments/DummyAppEnvironment.h"

namespace tessel {

std::shared_ptr<AppEnvironment> AppEnvironmentKey::liveValue() {
    // The process-wide variable behind the registration: created once, as the placeholder, and
    // never assigned (executables install their record through the registry instead).
    static const std::shared_ptr<AppEnvironment> variable = std::make_shared<DummyAppEnvironment>();
    return variable;
}

}  // namespace tessel
