#pragma once
// Names of the notifications between the client's processes, each the installed edition's
// appIdentifier followed by a suffix. Each name is fixed at its first use in the process, so the
// edition record must be installed before anything posts or observes one.

#include <string>

namespace tessel::notification {

const std::string& appIdentifier();
const std::string& fileSyncDidStart();
const std::string& fileSyncDidEnd();
const std::string& fileSyncDidFail();
const std::string& authStatusDidChange();

}  // namespace tessel::notification
