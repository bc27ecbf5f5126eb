/*
 * Builds the user's folder paths from environment variables and user-dirs.dirs, keeping no state
 * between calls. The desktop lookup starts from the home folder, tries the configured value, then
 * falls back to a fixed name. Paths are only composed: nothing here creates a folder or checks
 * that it exists.
 */
#include "Foundation/UserDirectories.h"

#include <fstream>
#include <string>

#include "Foundation/ProcessInfo.h"

namespace platform::foundation {

namespace {
std::filesystem::path configHome(const std::filesystem::path& home) {
    auto config = environmentValue("XDG_CONFIG_HOME");
    if (config && !config->empty() && config->front() == '/') return *config;
    return home / ".config";
}

// The value of XDG_DESKTOP_DIR="..." in user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<std::filesystem::path> desktopFromUserDirs(const std::filesystem::path& home) {
    // A missing or unreadable file needs no check of its own: the first getline fails and the
    // result is absent.
    std::ifstream file(configHome(home) / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=\"";
    while (std::getline(file, line)) {
        // The size test tells the closing quote from the opening one: a line holding just the
        // 17-character key also ends in a quote, and the length computed below would wrap.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        auto value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME", 0) == 0) {
            auto rest = value.substr(5);
            // The slash goes because joining an absolute path would discard `home`: "/Work"
            // becomes "Work", giving home/Work.
            if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            // "$HOME/" alone means the desktop is off: files would land in the home folder.
            if (rest.empty()) return std::nullopt;
            return home / rest;
        }
        if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
    auto home = environmentValue("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> desktopDirectory() {
    auto home = homeDirectory();
    if (!home) return std::nullopt;
    if (auto configured = desktopFromUserDirs(*home)) return configured;
    return *home / "Desktop";
}

std::vector<std::filesystem::path> applicationSupportDirectories() {
    auto data = environmentValue("XDG_DATA_HOME");
    if (data && !data->empty() && data->front() == '/') return {std::filesystem::path(*data)};
    if (auto home = homeDirectory()) return {*home / ".local" / "share"};
    return {};
}

}  // namespace platform::foundation
