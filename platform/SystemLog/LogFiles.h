#pragma once
// The file side of daily logging: where an executable's logs live, private folders, appends of
// finished lines and the zip archive of one file. Failures are thrown as POSIX-domain errors.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::systemlog {

// The user's state folder (the place of logs on this desktop): $XDG_STATE_HOME when it is an
// absolute path, else ~/.local/state; absent when no home folder is known.
std::optional<std::filesystem::path> userStateFolder();

// The short name of the running executable ("lumora", "lumora-extension").
std::string executableName();

// Creates the folder and its missing parents, each readable by the user alone (0700). Folders
// that already exist are left as they are.
void createPrivateDirectories(const std::filesystem::path& folder);

// Appends the bytes to the file in one write, creating it readable by the user alone (0600).
// A link at the path is refused rather than followed.
void appendToFile(const std::filesystem::path& file, std::string_view bytes);

// Writes a zip archive holding `source` under its own file name (deflate, default level),
// replacing `archive` in one rename so no reader ever sees a half-written archive. The archive is
// on disk (contents and name) when this returns, so the source may be removed next.
void zipSingleFile(const std::filesystem::path& source, const std::filesystem::path& archive);

}  // namespace platform::systemlog
