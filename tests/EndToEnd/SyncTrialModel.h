#pragma once
// What the synced folder and the service must hold after a round of the randomized two-sided
// test: every folder and file by its path, with the file's bytes. Files the folder keeps without
// sending them (the service refuses empty files on creation) are marked local-only: on disk, not
// on the service. Items only the service holds are marked so: a name this computer cannot hold
// (with what is below it), and a folder removed here that the service keeps for such an item in
// it. An item replaced here by a link stays on the service as it was (with what another device
// adds to it) while the folder shows the link at its path. The comparisons with the folder and
// the service are made on trees of digests (path -> "/" for a folder, the SHA-1 in base64 for a
// file, as the service lists it, "link" for a link).

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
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

// Whether a name from the service can be a file name here: at most 255 bytes, no control
// character.
bool holdableHere(const std::string& name);

class ExpectedTree {
public:
    struct Entry {
        bool folder = false;
        // Shared by the copies of the tree: it is copied every round, and files run to megabytes.
        std::shared_ptr<const std::string> contents;
        bool localOnly = false;
        // On the service alone: a name this computer cannot hold, or (a holdable name) a folder
        // removed here that the service keeps for such an item below it.
        bool serviceOnly = false;
        // Replaced here by a link: the item itself is held outside the folder under this name
        // until it is put back. Empty: no link.
        std::string heldAs;

        static Entry file(std::string bytes, bool localOnly = false);
        // A file's bytes (none for a folder).
        const std::string& bytes() const;
    };

    const std::map<std::string, Entry>& entries() const { return entries_; }
    const Entry* find(const std::string& path) const;
    bool contains(const std::string& path) const { return find(path) != nullptr; }
    bool isFolder(const std::string& path) const;

    // What the folder shows at `path`: the item, a link in its place, or nothing (the service
    // holds it alone, or it is below such an item or below a link).
    enum class Shown { item, link, nothing };
    Shown shown(const std::string& path) const;
    // Nothing at `path`, below it or above it is held by the service alone or replaced by a link
    // (`path` need not exist).
    bool ordinary(const std::string& path) const;
    // A folder removed here that the service keeps for items this computer cannot hold.
    bool kept(const std::string& path) const;

    void addFolder(const std::string& path);
    void putFile(const std::string& path, std::string bytes, bool localOnly = false);
    void put(const std::string& path, Entry entry);
    // Removes the item and everything below it.
    void remove(const std::string& path);
    // The folder's own removal: what this computer cannot hold stays on the service, in the
    // folders above it, kept there.
    void removeHere(const std::string& path);
    // After a removal on the service at `path`: the kept folders above it that keep nothing this
    // computer cannot hold any longer go too (the user's removal of them is sent).
    void dropKeptWithoutReason(const std::string& path);
    // An item the service adds at `path`: a folder kept above it comes back here when its name
    // can be held.
    void bringBackKeptAbove(const std::string& path);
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

// One way a pair of operations on one item may end: exactly these entries among the pair's paths
// (the paths of all its alternatives), and beside each of `copies`' originals one conflict copy
// with its bytes.
struct Alternative {
    std::map<std::string, ExpectedTree::Entry> entries;
    std::vector<ExpectedConflictCopy> copies;

    std::string describe() const;
};

// What a pair must end with: one of its alternatives, the same on disk and on the service.
struct Outcome {
    std::string what;  // names the pair in a failure
    std::vector<Alternative> alternatives;
};

// What the folder and the service must hold, read against what the folder holds now: `tree`
// exactly; each of `copies` found once, under a conflict name beside its original, with its bytes;
// and for each outcome the first alternative the folder matches. What matches none is named in
// `problems` and expected nowhere, so that whatever the folder holds of it shows as unexpected.
struct Expectation {
    Tree disk;
    Tree service;
    std::string problems;
    // The conflict copies and the outcomes' entries found, by path: the tree after the round holds
    // them too.
    std::map<std::string, ExpectedTree::Entry> found;
};
Expectation expect(const ExpectedTree& tree, const std::vector<ExpectedConflictCopy>& copies,
                   const std::vector<Outcome>& outcomes, const Tree& disk);

// The differences of `seen` from `expected`, one line each ("missing", "unexpected", "differs"),
// at most `most` lines; empty when equal.
std::string treeDifferences(const Tree& expected, const Tree& seen, std::size_t most = 40);

}  // namespace tessel::endtoend::trials
