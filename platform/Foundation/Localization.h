#pragma once
// The main strings table of the process: texts keyed by their source text, in the user's
// language. The desktop application installs its table at start; without one, or for a key the
// table lacks, a text is shown as it is.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::foundation {

void setMainStringsTable(std::unordered_map<std::string, std::string> table);

// A table kept elsewhere (the desktop application's translation catalogue): asked first, it
// answers the text for a key, or none when it has no entry. An empty function removes it.
using StringsLookup = std::function<std::optional<std::string>(std::string_view key)>;
void setMainStringsLookup(StringsLookup lookup);

// The table's text for `key`; `defaultValue` when the table lacks it, or the key itself when
// that is empty too.
std::string localizedString(std::string_view key, std::string_view defaultValue = {});

}  // namespace platform::foundation
