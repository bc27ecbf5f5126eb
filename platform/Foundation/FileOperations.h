#pragma once
// Folder listings and moves of the file manager. Failures throw the Cocoa-domain error objects
// of FileManager.h.

#include <filesystem>
#include <vector>

namespace platform::foundation {

// The entries of a folder (hidden ones included), sorted by name so callers walk in a stable order.
std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& folder);

// Moves an item (a folder with everything in it) to `destination`, which must not exist: an
// existing item there is never replaced. Across file systems the item is copied, links kept as
// links, then removed.
void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace platform::foundation
