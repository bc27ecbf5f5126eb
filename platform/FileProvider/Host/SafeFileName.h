#pragma once
// Whether a name the service gives an item can be written to disk as one file name. The service
// may hold names no Linux file can have ("/" inside, NUL) or that mean something else here (".",
// ".."), so every name is checked before it reaches a path. Names the host makes from a user's
// name (a copy kept beside it) are cut to fit here too.

#include <optional>
#include <string>
#include <string_view>

namespace platform::fileprovider {

// Longest file name, in bytes, the file systems we write to accept.
inline constexpr std::size_t kMaximumFileNameBytes = 255;

// Why `name` cannot be a file name on disk, or none when it can.
std::optional<std::string> unsafeFileNameReason(const std::string& name);

// `stem` + `suffix` + `extension` as one file name of at most kMaximumFileNameBytes bytes.
// `suffix` (non-empty, no "/") is kept whole; what does not fit is cut from the end of the stem,
// and from the end of the extension too when the extension alone leaves the stem no room (the
// stem then keeps up to half). Every cut falls between two characters as the user sees them
// (a letter with its accents, an emoji sequence), or between two code points where not even one
// such character fits, so a valid UTF-8 name stays valid: a name split inside a character could
// not be sent to the service, and the user would see a broken name.
std::string fitFileName(std::string_view stem, std::string_view suffix, std::string_view extension = {});

// "report (conflicted copy).pdf", then "report (conflicted copy 2).pdf" for `copy` 2 and so on:
// the name of a copy of `name` kept beside it, cut to fit (see fitFileName). A name whose only
// dot leads (".bashrc") has no extension.
std::string conflictCopyName(const std::string& name, int copy);

}  // namespace platform::fileprovider
