#include "Environments/AppEnvironment.h"

#include "Environments/DummyAppEnvironment.h"

namespace tessel {

std::shared_ptr<AppEnvironment> AppEnvironmentKey::liveValue() {
    // The process-wide variable behind the registration: created once, as the placeholder, and
    // never assigned (executables install their record through the registry instead).
    // Never destroyed: a background thread (the log writer) may read the registration while the
    // process exits, after a test reset the registry.
    static const auto* variable =
        new std::shared_ptr<AppEnvironment>(std::make_shared<DummyAppEnvironment>());
    return *variable;
}

}  // namespace tessel
