#pragma once
// The folded form of a text that searches ignoring case and diacritics compare: full Unicode case
// folding, then canonical decomposition without its non-spacing marks, so "É", "é", "e" + U+0301
// and "e" all fold to "e". The same folding runs in SQL as tessel_fold(text) on every connection,
// so a stored text and a searched one are folded by one definition.

#include <string>
#include <string_view>

struct sqlite3;

namespace platform::store {

inline constexpr const char* kFoldFunctionName = "tessel_fold";

// Bytes that are not UTF-8 fold to U+FFFD.
std::string foldedForSearch(std::string_view text);

// Makes tessel_fold(text) available to the statements of `db`; NULL folds to NULL.
void registerTextFolding(sqlite3* db);

}  // namespace platform::store
