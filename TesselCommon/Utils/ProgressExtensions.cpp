/*
 * Each call of the returned callback attaches another child at the full pendingUnitCount, so two
 * calls claim twice the units.
 */
#include "Utils/ProgressExtensions.h"

namespace tessel {

std::function<void(std::shared_ptr<platform::foundation::Progress>)> progression(
    std::shared_ptr<platform::foundation::Progress> parent, std::int64_t pendingUnitCount) {
    return [parent = std::move(parent),
            pendingUnitCount](std::shared_ptr<platform::foundation::Progress> child) {
        parent->addChild(child, pendingUnitCount);
    };
}

}  // namespace tessel
