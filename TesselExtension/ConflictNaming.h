#pragma once
// The name one of two clashing files takes: "<base>_conflict_<yyyy-MM-dd_HHmmss>_<suffix>.<ext>",
// stamped in local time, so the user sees when the clash arose and which side the copy is from.

#include <optional>
#include <string>
#include <utility>

#include "Foundation/Date.h"

namespace tessel {

// This computer's host name, made safe for a file name: only [A-Za-z0-9.-] kept (anything else
// becomes "-"), at most 63 characters; none when it cannot be read or nothing is left.
std::optional<std::string> getHostName();
// (name without extension, extension), split at the last "."; a name without one (or whose only
// dot leads) has an empty extension.
std::pair<std::string, std::string> splitFilename(const std::string& name);
// The conflict name of `name` at `now` (local time zone). The "." before the extension is always
// written, also when the extension is empty.
std::string conflictRename(const std::string& name, const std::string& suffix,
                           platform::foundation::Date now = platform::foundation::now());

}  // namespace tessel
