#pragma once
// The updater as the application drives it: an updater that is created stopped, started when
// automatic checks are on or the user asks for a check, with a persisted automatic-check setting
// and a user-visible check. The delegate answers which feed to read and which channels count.

#include <memory>
#include <set>
#include <string>

#include "Foundation/Error.h"

namespace platform::update {

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual std::string feedURLString() const = 0;
    // Channels besides the default one whose releases are offered.
    virtual std::set<std::string> allowedChannels() const = 0;
    // Null when a check may run now; otherwise why not.
    virtual std::shared_ptr<const foundation::Error> mayPerformUpdateCheck() const = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    // Starts the updater: from then on it checks in the background while automatic checks are on.
    // Starting a started updater succeeds and changes nothing. Throws an Error when it cannot
    // start (a feed address that is not https).
    virtual void startUpdater() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    // Stored at once; survives restarts.
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    // A check the user asked for: its outcome (newer release, none, failure) is shown to the user.
    virtual void checkForUpdates() = 0;
};

}  // namespace platform::update
