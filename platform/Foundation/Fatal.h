#pragma once
// Stops the process for a set-up fault that cannot be repaired at run time (a missing store,
// container or placeholder reached by mistake), after saying why on stderr. Tests may install a
// handler to observe the message; when the handler returns, fatalError throws FatalErrorStop so
// the failing path still never goes on.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::foundation {

struct FatalErrorStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using FatalErrorHandler = std::function<void(const std::string& message)>;

[[noreturn]] void fatalError(std::string_view message);

// Installs a handler; an empty one restores the default (stderr, then abort).
void setFatalErrorHandlerForTesting(FatalErrorHandler handler);

}  // namespace platform::foundation
