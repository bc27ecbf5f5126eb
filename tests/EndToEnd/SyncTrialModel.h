#pragma once
// What the synced folder and the service must hold after a round of the randomized two-sided
// test: every folder and file by its path, with the file's bytes. Files the folder keeps without
// sending them (the service refuses empty files on creation) are marked local-only: on disk, not
// on the service. The comparisons with the folder and the service are made on trees of digests
// (path -> "/" for a folder, the SHA-1 in base64 for a file, as the service lists it).

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessel::endtoend::trials {

using Tree = std::map<std::string, std::string>;

// The folder at `root` as a tree: links and other special files are listed as "link" and
// "special", never followed.
Tree folderTree(const std::filesystem::path& root);

std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);
std::string join(const std::string& parent, const std::string& name);
// `path` is `ancestor` or below it ("" is above everything).
bool isSameOrBelow(const std::string& path, const std::string& ancestor);
// Neither path is the other or below it: operations on them cannot meet.
bool unrelated(const std::string& a, const std::string& b);

// Whether `candidate` names a conflict copy of `original` (names in one folder): the host's
// "<stem> (conflicted copy[ N])<.ext>" or the extension's
// "<base>_conflict_<yyyy-MM-dd_HHmmss>_<suffix>.<ext>".
bool isConflictNameOf(const std::string& candidate, const std::string& original);
// Whether `name` has the shape of either conflict name, whatever its original.
bool looksLikeConflictName(const std::string& name);

class ExpectedTree {
public:
    struct Entry {
        bool folder = false;
        std::string bytes;
        bool localOnly = false;
    };

    const std::map<std::string, Entry>& entries() const { return entries_; }
    const Entry* find(const std::string& path) const;
    bool contains(const std::string& path) const { return find(path) != nullptr; }
    bool isFolder(const std::string& path) const;

    void addFolder(const std::string& path);
    void putFile(const std::string& path, std::string bytes, bool localOnly = false);
    // Removes the item and everything below it.
    void remove(const std::string& path);
    // Moves the item and everything below it.
    void move(const std::string& from, const std::string& to);

    // The item's path and every path below it.
    std::vector<std::string> subtree(const std::string& path) const;
    std::vector<std::string> folders() const;  // the root ("") first
    std::vector<std::string> files() const;
    std::vector<std::string> localOnlyFiles() const;
    std::size_t totalBytes() const;

    // What the folder must hold, and what the service must hold.
    Tree disk() const;
    Tree service() const;

private:
    std::map<std::string, Entry> entries_;
};

// A conflict copy a round must leave: beside `original`, a file under a conflict name of it
// holding `bytes`, on disk and on the service alike.
struct ExpectedConflictCopy {
    std::string original;
    std::string bytes;
};

// The differences of `seen` from `expected`, one line each ("missing", "unexpected", "differs"),
// at most `most` lines; empty when equal.
std::string treeDifferences(const Tree& expected, const Tree& seen, std::size_t most = 40);

}  // namespace tessel::endtoend::trials
