#pragma once
// Stops the process for a set-up fault that cannot be repaired at run time (a missing store,
// container or placeholder reached by mistake), after saying why on stderr.

#include <string_view>

namespace platform::foundation {

[[noreturn]] void fatalError(std::string_view message);

}  // namespace platform::foundation
