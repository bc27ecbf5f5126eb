#pragma once
// The user's well-known folders, as the desktop's user-dirs settings name them.

#include <filesystem>
#include <optional>
#include <vector>

namespace platform::foundation {

// The home folder ($HOME); absent when unset.
std::optional<std::filesystem::path> homeDirectory();

// The Desktop folder: XDG_DESKTOP_DIR of "$XDG_CONFIG_HOME/user-dirs.dirs" when set there,
// "$HOME/Desktop" otherwise; absent without a home folder.
std::optional<std::filesystem::path> desktopDirectory();

// The folders where applications keep their own data for this user, most important first:
// "$XDG_DATA_HOME" when set to an absolute path, else "$HOME/.local/share"; empty without either.
std::vector<std::filesystem::path> applicationSupportDirectories();

}  // namespace platform::foundation
