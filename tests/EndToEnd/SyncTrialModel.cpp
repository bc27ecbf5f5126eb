/*
 * Models the state a two-sided sync round must end in and compares it with what is really there.
 * ExpectedTree keeps one map from relative path to entry, and the flags on each entry decide what
 * disk() and service() derive from it, so both sides come from a single source. folderTree() reads
 * the real folder into the same path-to-digest form. expect() then settles what the model leaves
 * open, the names of conflict copies and which outcome happened, by looking at the folder, and
 * holds the service to the same choice. treeDifferences() turns a mismatch into text. Paths use
 * "/" without a leading slash, and "" is the root, which has no entry of its own.
 */
#include "SyncTrialModel.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "EndToEndSupport.h"

namespace tessel::endtoend::trials {

namespace fs = std::filesystem;

namespace {

// One walk of the folder; false when it met an entry that went between its listing and its
// reading (a folder it was to go into, a file it was to read), as the host's writes make them.
bool walkFolder(const fs::path& root, Tree& tree, std::error_code& error) {
    // Without the option to follow directory links, the iterator lists a link but does not descend
    // into it, so nothing outside the root gets into the tree.
    fs::recursive_directory_iterator it(root, error);
    for (; !error && it != fs::end(it); it.increment(error)) {
        const auto relative = it->path().lexically_relative(root).string();
        // The status of the entry itself, not of a link's target: a link to a folder must come out
        // as "link", not "/".
        const auto status = it->symlink_status(error);
        if (error) return false;
        if (fs::is_symlink(status)) {
            tree[relative] = "link";
        } else if (fs::is_directory(status)) {
            tree[relative] = "/";
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            if (!in) {
                // A stream that fails to open gives no error code, so one is set here;
                // folderTree() puts the last one in its exception.
                error = std::make_error_code(std::errc::no_such_file_or_directory);
                return false;
            }
            tree[relative] = serviceDigest({std::istreambuf_iterator<char>(in), {}});
        } else {
            tree[relative] = "special";
        }
    }
    return !error;
}

}  // namespace

// Retries the walk until one completes, at most 100 times and without a pause. If a walk fails and
// the root is no longer a directory, the answer is an empty tree rather than an error; if the root
// is still there after the last attempt, it throws.
Tree folderTree(const fs::path& root) {
    // The folder is read while the host writes in it: a walk cut short by an entry gone meanwhile
    // is taken again, rather than showing all it had not reached yet as missing.
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A new tree for each attempt, so that entries from a walk cut short, since deleted
        // perhaps, do not stay in the result.
        Tree tree;
        if (walkFolder(root, tree, error)) return tree;
        if (!fs::is_directory(fs::symlink_status(root))) return {};
    }
    throw std::runtime_error("cannot read the folder " + root.string() + ": " + error.message());
}

// "a/b/c" gives "a/b", and "a" gives "". The loops that climb with parentOf() rely on that "" to
// stop.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An item in the root gets no leading slash, which would make its key differ from those of
// folderTree().
std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// The character after the prefix must be a slash: "docs/a" is below "docs", while "docs2/a" shares
// the prefix but has "2" there and is not.
bool isSameOrBelow(const std::string& path, const std::string& ancestor) {
    if (ancestor.empty() || path == ancestor) return true;
    return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
           path[ancestor.size()] == '/';
}

bool unrelated(const std::string& a, const std::string& b) {
    return !isSameOrBelow(a, b) && !isSameOrBelow(b, a);
}

namespace {

// The host's split: the extension is what follows the last "." unless that dot leads the name.
std::pair<std::string, std::string> hostSplit(const std::string& name) {
    // "a.tar.gz" gives "a.tar" and ".gz"; ".profile" gives ".profile" and an empty extension. The
    // dot stays with the extension, so the two parts joined are the name again.
    auto dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    return {name.substr(0, dot), name.substr(dot)};
}

// The extension's split: (base, extension without its dot); a trailing dot belongs to an empty
// extension.
std::pair<std::string, std::string> extensionSplit(const std::string& name) {
    // Here the dot is dropped, so "notes" and "notes." both give "notes" with an empty extension.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

const std::regex& hostSuffix() {
    static const std::regex pattern(R"( \(conflicted copy( [0-9]+)?\))");
    return pattern;
}

const std::regex& extensionStamp() {
    static const std::regex pattern(R"([0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_[A-Za-z0-9.-]+)");
    return pattern;
}

}  // namespace

// Tries the host's form, then the extension's, by cutting the original's own parts off both ends
// and matching the whole middle. For "a.txt", "a (conflicted copy 2).txt" leaves " (conflicted
// copy 2)". In the extension's form the tail has its dot even when the original has no extension,
// so a copy of "notes" must end in ".".
bool isConflictNameOf(const std::string& candidate, const std::string& original) {
    const auto [stem, extension] = hostSplit(original);
    // The length test keeps the start and the end from overlapping: for ".b.b", split into ".b"
    // and ".b", the candidate ".b" passes both other tests, and the subtraction below would wrap
    // around.
    if (candidate.size() > stem.size() + extension.size() && candidate.starts_with(stem) &&
        candidate.ends_with(extension)) {
        const auto middle = candidate.substr(stem.size(), candidate.size() - stem.size() - extension.size());
        if (std::regex_match(middle, hostSuffix())) return true;
    }
    const auto [base, suffix] = extensionSplit(original);
    const std::string head = base + "_conflict_";
    const std::string tail = "." + suffix;
    if (candidate.size() > head.size() + tail.size() && candidate.starts_with(head) &&
        candidate.ends_with(tail)) {
        const auto middle = candidate.substr(head.size(), candidate.size() - head.size() - tail.size());
        if (std::regex_match(middle, extensionStamp())) return true;
    }
    return false;
}

// Searches anywhere in the name and knows no original, so a user's own file of that shape matches
// too. treeDifferences() uses it only to choose a label.
bool looksLikeConflictName(const std::string& name) {
    static const std::regex pattern(
        R"(( \(conflicted copy( [0-9]+)?\))|(_conflict_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_))");
    return std::regex_search(name, pattern);
}

// The limit counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
bool holdableHere(const std::string& name) {
    if (name.size() > 255) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast keeps non-ASCII names holdable.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

ExpectedTree::Entry ExpectedTree::Entry::file(std::string bytes, bool localOnly) {
    return Entry{false, std::make_shared<const std::string>(std::move(bytes)), localOnly, false, {}};
}

// A folder has no contents, so the reference returned then is to a static empty string that
// outlives the call.
const std::string& ExpectedTree::Entry::bytes() const {
    static const std::string none;
    return contents ? *contents : none;
}

// The pointer goes into the map: it stays valid while other entries come and go, but not once this
// one is erased. The root gives null.
const ExpectedTree::Entry* ExpectedTree::find(const std::string& path) const {
    auto found = entries_.find(path);
    return found == entries_.end() ? nullptr : &found->second;
}

bool ExpectedTree::isFolder(const std::string& path) const {
    if (path.empty()) return true;
    const auto* entry = find(path);
    return entry && entry->folder;
}

// An entry's own flags are not enough, as it may carry none and still be hidden by a folder above.
// If "a" is replaced by a link, "a" shows as a link and "a/b" as nothing.
ExpectedTree::Shown ExpectedTree::shown(const std::string& path) const {
    if (path.empty()) return Shown::item;
    const auto* entry = find(path);
    if (!entry || entry->serviceOnly) return Shown::nothing;
    for (auto above = parentOf(path); !above.empty(); above = parentOf(above)) {
        const auto* folder = find(above);
        if (folder && (folder->serviceOnly || !folder->heldAs.empty())) return Shown::nothing;
    }
    return entry->heldAs.empty() ? Shown::item : Shown::link;
}

// For a path with no entry the second loop has nothing to look at unless there are entries below
// it, so the folders above decide.
bool ExpectedTree::ordinary(const std::string& path) const {
    for (auto above = parentOf(path); !above.empty(); above = parentOf(above)) {
        const auto* folder = find(above);
        if (folder && (folder->serviceOnly || !folder->heldAs.empty())) return false;
    }
    for (const auto& below : subtree(path)) {
        const auto& entry = entries_.at(below);
        if (entry.serviceOnly || !entry.heldAs.empty()) return false;
    }
    return true;
}

// The name tells the two kinds of service-only folder apart: one whose own name cannot be held
// here is a reason for keeping the folders above it, while a kept folder is not a reason in
// itself.
bool ExpectedTree::kept(const std::string& path) const {
    const auto* entry = find(path);
    return entry && entry->folder && entry->serviceOnly && holdableHere(nameOf(path));
}

// Replaces any entry at the path, flags included, and does not create the folders above it.
void ExpectedTree::addFolder(const std::string& path) {
    entries_[path] = Entry{true, nullptr, false, false, {}};
}

void ExpectedTree::put(const std::string& path, Entry entry) {
    entries_[path] = std::move(entry);
}

void ExpectedTree::putFile(const std::string& path, std::string bytes, bool localOnly) {
    entries_[path] = Entry::file(std::move(bytes), localOnly);
}

// Returns copies of the paths, parents before what is below them, so callers may erase entries
// while they loop over the result. "" gives every entry.
std::vector<std::string> ExpectedTree::subtree(const std::string& path) const {
    std::vector<std::string> paths;
    for (auto it = entries_.lower_bound(path); it != entries_.end(); ++it) {
        // Paths below `path` sort after "path/", which sorts after "path" and before any sibling
        // whose name continues "path" with a character above "/" only: look at every candidate
        // that starts with the path.
        if (!it->first.starts_with(path)) break;
        // With "a", "a.txt" and "a/b" in the map, "a.txt" sorts between the other two because "."
        // comes before "/". It is skipped here, and the walk goes on to "a/b".
        if (isSameOrBelow(it->first, path)) paths.push_back(it->first);
    }
    return paths;
}

void ExpectedTree::remove(const std::string& path) {
    for (const auto& gone : subtree(path)) entries_.erase(gone);
}

// Sorts the subtree into three: items at or below an unheld one stay untouched, folders above one
// become service-only, and the rest is erased. With "a/c.txt" and a service-only "a/x" whose name
// cannot be held, removing "a" erases "a/c.txt", leaves "a/x" as it is and turns "a" into a kept
// folder.
void ExpectedTree::removeHere(const std::string& path) {
    // What cannot be held here, and everything below it, the user never had: it stays.
    std::vector<std::string> unheld;
    // Folders already kept are left out: counted as unheld, they would keep themselves alive with
    // nothing left in them.
    for (const auto& below : subtree(path))
        if (entries_.at(below).serviceOnly && !kept(below)) unheld.push_back(below);
    auto keeps = [&](const std::string& below) {
        return std::any_of(unheld.begin(), unheld.end(), [&](const std::string& item) {
            return isSameOrBelow(below, item) || isSameOrBelow(item, below);
        });
    };
    for (const auto& below : subtree(path)) {
        if (!keeps(below)) {
            entries_.erase(below);
        } else if (!std::any_of(unheld.begin(), unheld.end(),
                                [&](const std::string& item) { return isSameOrBelow(below, item); })) {
            // A folder above such an item: kept on the service, gone here.
            entries_[below].serviceOnly = true;
            // The link at this path went with the removal, so the entry must no longer say that
            // the item is held elsewhere.
            entries_[below].heldAs.clear();
        }
    }
}

// Call it once the removed item has left the map, since an unheld item still there would count as
// a reason to keep its folders.
void ExpectedTree::dropKeptWithoutReason(const std::string& path) {
    for (auto folder = parentOf(path); !folder.empty() && kept(folder); folder = parentOf(folder)) {
        const auto inside = subtree(folder);
        const bool reason = std::any_of(inside.begin(), inside.end(), [&](const std::string& below) {
            return entries_.at(below).serviceOnly && !kept(below);
        });
        // Every folder further up contains the same item, so it has the same reason to stay and
        // the climb can end.
        if (reason) return;
        remove(folder);
    }
}

void ExpectedTree::bringBackKeptAbove(const std::string& path) {
    // An item that cannot be held here puts nothing in the folder, so the folders above it remain
    // on the service alone.
    if (!holdableHere(nameOf(path))) return;
    for (auto folder = parentOf(path); !folder.empty() && kept(folder); folder = parentOf(folder))
        entries_[folder].serviceOnly = false;
}

// Takes all the entries out before putting any back: if the old and new places overlap, inserting
// at once could overwrite an entry not yet read. Flags move along with the entries, and whatever
// was at a new path is replaced.
void ExpectedTree::move(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, Entry>> moved;
    for (const auto& path : subtree(from)) {
        // The rest of the path after `from` is carried over: moving "a/b" to "c" turns "a/b/x"
        // into "c/x", and "a/b" itself, with an empty rest, into "c".
        moved.emplace_back(to + path.substr(from.size()), entries_.at(path));
        entries_.erase(path);
    }
    for (auto& [path, entry] : moved) entries_[path] = std::move(entry);
}

std::vector<std::string> ExpectedTree::folders() const {
    std::vector<std::string> out{""};
    for (const auto& [path, entry] : entries_)
        if (entry.folder) out.push_back(path);
    return out;
}

// Like folders(), this includes items that the service holds alone or that lie behind a link; a
// caller that needs what is visible in the folder has to ask shown().
std::vector<std::string> ExpectedTree::files() const {
    std::vector<std::string> out;
    for (const auto& [path, entry] : entries_)
        if (!entry.folder) out.push_back(path);
    return out;
}

std::vector<std::string> ExpectedTree::localOnlyFiles() const {
    std::vector<std::string> out;
    for (const auto& [path, entry] : entries_)
        if (entry.localOnly) out.push_back(path);
    return out;
}

std::size_t ExpectedTree::totalBytes() const {
    std::size_t total = 0;
    for (const auto& [path, entry] : entries_) total += entry.bytes().size();
    return total;
}

// Entries shown as nothing are left out altogether, so if one of them did turn up in the folder it
// would be reported as unexpected.
Tree ExpectedTree::disk() const {
    Tree tree;
    for (const auto& [path, entry] : entries_) {
        const auto here = shown(path);
        if (here == Shown::link)
            tree[path] = "link";
        else if (here == Shown::item)
            tree[path] = entry.folder ? "/" : serviceDigest(entry.bytes());
    }
    return tree;
}

// Links play no part on this side: an item replaced by one is listed with its own digest, and so
// is everything below it.
Tree ExpectedTree::service() const {
    Tree tree;
    for (const auto& [path, entry] : entries_)
        if (!entry.localOnly) tree[path] = entry.folder ? "/" : serviceDigest(entry.bytes());
    return tree;
}

std::string Alternative::describe() const {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    for (const auto& [path, entry] : entries)
        add("\"" + path + "\" (" + (entry.folder ? std::string("folder") : serviceDigest(entry.bytes())) +
            ")");
    for (const auto& copy : copies)
        add("a conflict copy of \"" + copy.original + "\" (" + serviceDigest(copy.bytes) + ")");
    return text.empty() ? "nothing" : text;
}

namespace {

// The files beside `copy`'s original under a conflict name of it holding its bytes, but for those
// `taken` expects already.
std::vector<std::string> conflictCopiesOf(const ExpectedConflictCopy& copy, const Tree& disk,
                                          const Tree& taken) {
    const auto digest = serviceDigest(copy.bytes);
    std::vector<std::string> found;
    // Leaving out what is already expected keeps a conflict copy that the tree has from before
    // from being counted as this round's.
    for (const auto& [path, seen] : disk)
        if (parentOf(path) == parentOf(copy.original) && seen == digest &&
            isConflictNameOf(nameOf(path), nameOf(copy.original)) && !taken.count(path))
            found.push_back(path);
    return found;
}

std::string digestOf(const ExpectedTree::Entry& entry) {
    return entry.folder ? "/" : serviceDigest(entry.bytes());
}

}  // namespace

// Starts from the tree's own two views and adds to them. The order matters: each file claimed
// enters the expected disk tree, and later searches for conflict copies pass over it. Plain copies
// go first, then the outcomes in their given order.
Expectation expect(const ExpectedTree& tree, const std::vector<ExpectedConflictCopy>& copies,
                   const std::vector<Outcome>& outcomes, const Tree& disk) {
    Expectation expectation;
    expectation.disk = tree.disk();
    expectation.service = tree.service();
    auto claim = [&](const std::string& path, const ExpectedTree::Entry& entry) {
        expectation.disk[path] = digestOf(entry);
        // A file the folder keeps without sending it is expected there alone.
        if (entry.localOnly)
            expectation.service.erase(path);
        else
            expectation.service[path] = digestOf(entry);
        expectation.found[path] = entry;
    };
    for (const auto& copy : copies) {
        const auto found = conflictCopiesOf(copy, disk, expectation.disk);
        // None means that the local bytes were lost, and several that they were copied more than
        // once. Neither case claims a file, so any that exist also show up as unexpected in the
        // comparison.
        if (found.size() != 1) {
            expectation.problems += "    expected one conflict copy of \"" + copy.original +
                                    "\" with the local bytes (" + serviceDigest(copy.bytes) + "), found " +
                                    std::to_string(found.size()) + "\n";
            continue;
        }
        claim(found.front(), ExpectedTree::Entry::file(copy.bytes));
    }
    for (const auto& outcome : outcomes) {
        // The paths the outcome speaks for: each holds what the alternative says, or nothing.
        std::set<std::string> paths;
        for (const auto& alternative : outcome.alternatives)
            for (const auto& [path, entry] : alternative.entries) paths.insert(path);
        bool matched = false;
        for (const auto& alternative : outcome.alternatives) {
            // Every path of the pair is checked, including those this alternative does not name.
            // If one alternative leaves only "a" and another only "b", the first matches only when
            // "a" has its digest and "b" is absent.
            const bool entriesMatch = std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
                auto wanted = alternative.entries.find(path);
                auto seen = disk.find(path);
                if (wanted == alternative.entries.end() || seen == disk.end())
                    return wanted == alternative.entries.end() && seen == disk.end();
                return seen->second == digestOf(wanted->second);
            });
            if (!entriesMatch) continue;
            std::vector<std::string> copyPaths;
            for (const auto& copy : alternative.copies) {
                auto found = conflictCopiesOf(copy, disk, expectation.disk);
                // The pair's own paths were already checked as entries, so one that happens to
                // have a conflict name must not count as a copy as well.
                std::erase_if(found, [&](const std::string& path) { return paths.count(path) != 0; });
                if (found.size() != 1) break;
                copyPaths.push_back(found.front());
            }
            // The loop above stops at the first copy not found exactly once, which leaves this
            // list short and rules the alternative out.
            if (copyPaths.size() != alternative.copies.size()) continue;
            // Claims wait until the entries and the copies have all matched, so an alternative
            // that fails halfway leaves nothing in the expectation.
            for (const auto& [path, entry] : alternative.entries) claim(path, entry);
            for (std::size_t i = 0; i < copyPaths.size(); ++i)
                claim(copyPaths[i], ExpectedTree::Entry::file(alternative.copies[i].bytes));
            matched = true;
            break;
        }
        if (!matched) {
            expectation.problems +=
                "    " + outcome.what + ": the folder holds none of what it may end with:\n";
            for (const auto& alternative : outcome.alternatives)
                expectation.problems += "      " + alternative.describe() + "\n";
        }
    }
    return expectation;
}

// Goes through the expected paths first, for what is missing or differs, and then through the seen
// ones for what is extra.
std::string treeDifferences(const Tree& expected, const Tree& seen, std::size_t most) {
    std::string text;
    std::size_t lines = 0;
    auto line = [&](const std::string& what) {
        // Counts the lines beyond the limit too, without adding them: 45 differences with a limit
        // of 40 end in "... and 5 more".
        if (++lines <= most) text += "    " + what + "\n";
    };
    auto kind = [](const std::string& digest) { return digest == "/" ? std::string("folder") : digest; };
    for (const auto& [path, digest] : expected) {
        auto found = seen.find(path);
        if (found == seen.end())
            line("missing    " + path + " (" + kind(digest) + ")");
        else if (found->second != digest)
            line("differs    " + path + " (expected " + kind(digest) + ", found " + kind(found->second) +
                 ")");
    }
    for (const auto& [path, digest] : seen)
        if (!expected.count(path))
            line(std::string(looksLikeConflictName(nameOf(path)) ? "conflict   " : "unexpected ") + path +
                 " (" + kind(digest) + ")");
    if (lines > most) text += "    ... and " + std::to_string(lines - most) + " more\n";
    return text;
}

}  // namespace tessel::endtoend::trials
