#pragma once
// Wiring of transfer progress into an operation's progress.

#include <cstdint>
#include <functional>
#include <memory>

#include "Foundation/Progress.h"

namespace tessel {

// A callback that adds the progress it is given to `parent` as a child worth `pendingUnitCount`
// units. It keeps `parent` alive; the sync extension hands it to each transfer so the transfer's
// own progress becomes part of the operation's.
std::function<void(std::shared_ptr<platform::foundation::Progress>)> progression(
    std::shared_ptr<platform::foundation::Progress> parent, std::int64_t pendingUnitCount);

}  // namespace tessel
