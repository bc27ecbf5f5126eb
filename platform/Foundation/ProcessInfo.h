#pragma once
// What the running process knows about itself: its executable's location and its environment.

#include <filesystem>
#include <optional>
#include <string>

namespace platform::foundation {

// The absolute path of the running executable; absent when the system does not tell.
std::optional<std::filesystem::path> executablePath();

// The value of an environment variable; absent when unset.
std::optional<std::string> environmentValue(const char* name);

}  // namespace platform::foundation
