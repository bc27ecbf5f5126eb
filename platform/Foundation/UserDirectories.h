#pragma once
// The user's well-known folders, as the desktop's user-dirs settings name them.

#include <filesystem>
#include <optional>

namespace platform::foundation {

// The home folder ($HOME); absent when unset.
std::optional<std::filesystem::path> homeDirectory();

// The Desktop folder: XDG_DESKTOP_DIR of "$XDG_CONFIG_HOME/user-dirs.dirs" when set there,
// "$HOME/Desktop" otherwise; absent without a home folder.
std::optional<std::filesystem::path> desktopDirectory();

}  // namespace platform::foundation
