#pragma once
// A property list whose top level is a dictionary, read from a binary or XML property list file
// as other applications' settings files are written. Read-only: callers look entries up by key.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::propertylist {

class Dictionary {
public:
    // The dictionary at the top of the file at `path`. Absent when the file is missing, is not a
    // regular file (a folder or a pipe would block or mislead the reader), cannot be read, is no
    // property list, or its top level is something other than a dictionary.
    static std::optional<Dictionary> contentsOfFile(const std::filesystem::path& path);
    // The same from bytes already in memory.
    static std::optional<Dictionary> fromData(const std::string& data);

    // The text under `key`; absent when there is no such entry or it holds another type.
    std::optional<std::string> string(const std::string& key) const;

private:
    explicit Dictionary(std::shared_ptr<void> root) : root_(std::move(root)) {}
    std::shared_ptr<void> root_;  // the parsed plist_t, freed with the last copy
};

}  // namespace platform::propertylist
