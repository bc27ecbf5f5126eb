#pragma once
// Sets up crash reporting once, when the application has finished launching: crashes and
// recorded errors are then written as reports into the user's state folder.

#include <memory>

#include "Managers/RemoteLoggerProjectKeys.h"
#include "Managers/StandardUserDefaults.h"

namespace tessel {

class RemoteLoggerService {
public:
    RemoteLoggerService(std::shared_ptr<const RemoteLoggerProjectKeys> keys,
                        std::shared_ptr<StandardUserDefaults> userDefaults);

    // Called once; never fails.
    void configure();

private:
    std::shared_ptr<const RemoteLoggerProjectKeys> keys;
    std::shared_ptr<StandardUserDefaults> userDefaults;
};

}  // namespace tessel
