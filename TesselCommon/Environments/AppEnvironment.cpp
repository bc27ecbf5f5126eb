#include "Environments/AppEnvironment.h"

#include "Environments/DummyAppEnvironment.h"

namespace tessel {

std::shared_ptr<AppEnvironment> AppEnvironmentKey::liveValue() {
    return std::make_shared<DummyAppEnvironment>();
}

}  // namespace tessel
