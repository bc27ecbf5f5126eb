#pragma once
// Stops the process on a condition it cannot run without (no model, no store). Tests replace
// the handler to observe the message; when a handler returns, fatalError throws FatalErrorStop so
// the failing path still never goes on.

#include <functional>
#include <stdexcept>
#include <string>

namespace tessel::dao {

struct FatalErrorStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using FatalErrorHandler = std::function<void(const std::string& message)>;

[[noreturn]] void fatalError(const std::string& message);
// Installs a handler (none: the default, which writes the message to stderr and aborts).
void setFatalErrorHandlerForTesting(FatalErrorHandler handler);

}  // namespace tessel::dao
