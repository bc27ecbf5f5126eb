#pragma once
// The registration of the running application (main queue, task-bar presence). The desktop
// application installs its own at start; every other process keeps the headless one.

#include <memory>

#include "Application/Application.h"

namespace tessel {

struct ApplicationKey {
    using Value = platform::application::Application;
    static std::shared_ptr<Value> liveValue() {
        return std::make_shared<platform::application::HeadlessApplication>();
    }
};

}  // namespace tessel
