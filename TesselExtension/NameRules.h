#pragma once
// What may reach the service as a new or renamed item: names with characters the service or
// other clients cannot hold are refused, temporary files of editors and of the desktop stay
// local, empty files and files over the user's size limit are refused before any transfer.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "FileProvider/FileProviderItem.h"

namespace tessel {

// The nine characters no name may hold: * ? / \ : " < > |
inline constexpr std::string_view forbiddenCharacters = "*?/\\:\"<>|";
// Six look-alike code points (no-break spaces, non-breaking hyphen, word joiner, zero width
// no-break space, replacement character), each as its UTF-8 text.
extern const std::string_view forbiddenSequences[6];
// A name that begins with one of these is temporary (for files).
inline constexpr std::string_view temporaryNamePrefixes[] = {"~", "."};
// A name that ends with "." and one of these is temporary (case matters).
inline constexpr std::string_view temporaryNameExtensions[] = {"tmp"};
// Exact temporary names: the custom folder icon file.
inline constexpr std::string_view temporaryNames[] = {"Icon\r"};

// The forbidden-name rule: a forbidden character, a forbidden sequence, or a control character
// (U+0000 to U+001F, U+007F), which would break the name on disk, in headers and in logs.
bool isForbiddenFileName(std::string_view name);
bool isTemporaryFileName(std::string_view name);

// The text after the last "." of the name; empty when there is none or the name only begins
// with the dot.
std::string pathExtension(std::string_view name);

// Whether the user's size limit for this kind of file refuses `size` bytes. A configuration
// that cannot be had lets the file through (logged).
bool isOverSizeLimit(const std::string& filename, std::int64_t size, std::stop_token stop = {});
// Throws CommonError emptyFile for a template of 0 bytes and fileSizeInvalid at or over the limit;
// a template that does not tell its size passes. `operation` labels the log lines.
void checkSizeLimit(const std::string& operation, const platform::fileprovider::FileProviderItem& item,
                    std::stop_token stop = {});

}  // namespace tessel
