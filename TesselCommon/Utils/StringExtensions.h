#pragma once
// What the shared library adds to texts: their UTF-8 bytes and their localisation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// The text's bytes (texts are UTF-8 throughout the system).
std::vector<std::byte> utf8Data(std::string_view text);

// The text's localisation from the process's main strings table; the text itself when the table
// has no entry for it.
std::string localized(std::string_view key);

}  // namespace tessel
