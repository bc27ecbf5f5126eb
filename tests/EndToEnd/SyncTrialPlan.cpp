#include "SyncTrialPlan.h"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <utility>

namespace tessel::endtoend::trials {

namespace {

// Stems of new names: spaces, accents (composed), Greek, CJK, emoji and the punctuation names may
// hold. Never a leading "." or "~", a ".tmp" ending or one of * ? / \ : " < > |: those stay local
// by design and are left to tests of their own.
constexpr std::array<const char*, 16> kStems = {
    "notes",          "Résumé",      "Ελληνικά",   "日本語",  "😀 party", "a & b (2)",        "[draft] #4",
    "it's 50% off",   "naïve café",  "Zoë's plan", "数据-集", "Ωμέγα_ω", "comma, semi; eq=", "plus+minus-",
    "at@ caret^ {x}", "back`tick $1"};
// The same without any character beyond ASCII.
constexpr std::array<const char*, 8> kAsciiStems = {
    "notes",     "a & b (2)",        "[draft] #4",  "it's 50% off",
    "plan 2024", "comma, semi; eq=", "plus+minus-", "back`tick $1"};
constexpr std::array<const char*, 6> kExtensions = {".txt", ".bin", ".tar.gz", "", ".md", ".json"};

}  // namespace

namespace {

// The kinds a run can leave out, by their names in TESSEL_SYNC_WITHOUT.
constexpr std::array<std::pair<const char*, bool LeftOut::*>, 13> kLeftOutNames = {{
    {"unicode", &LeftOut::unicode},
    {"empty", &LeftOut::empty},
    {"conflicts", &LeftOut::conflicts},
    {"kills", &LeftOut::kills},
    {"faults", &LeftOut::faults},
    {"folders", &LeftOut::folders},
    {"sameitem", &LeftOut::sameItem},
    {"tools", &LeftOut::tools},
    {"replace", &LeftOut::replace},
    {"links", &LeftOut::links},
    {"unholdable", &LeftOut::unholdable},
    {"unreadable", &LeftOut::unreadable},
    {"calm", &LeftOut::calm},
}};

}  // namespace

LeftOut LeftOut::parse(const std::string& text) {
    LeftOut leftOut;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const auto word = text.substr(start, comma - start);
        start = comma + 1;
        if (word.empty()) continue;
        const auto known = std::find_if(kLeftOutNames.begin(), kLeftOutNames.end(),
                                        [&](const auto& name) { return word == name.first; });
        if (known == kLeftOutNames.end()) {
            std::string names;
            for (const auto& [name, field] : kLeftOutNames)
                names += (names.empty() ? "" : ", ") + std::string(name);
            throw std::invalid_argument("cannot leave out \"" + word + "\" (" + names + ")");
        }
        leftOut.*(known->second) = true;
    }
    return leftOut;
}

std::string LeftOut::describe() const {
    std::string text;
    for (const auto& [name, field] : kLeftOutNames)
        if (this->*field) text += (text.empty() ? "" : ",") + std::string(name);
    return text;
}

std::vector<Operation> Conflict::operations() const {
    using K = Operation::Kind;
    auto make = [](Side side, K kind, const std::string& path, const std::string& bytes = {}) {
        Operation operation;
        operation.side = side;
        operation.kind = kind;
        operation.path = path;
        operation.bytes = bytes;
        return operation;
    };
    switch (kind) {
        case Kind::editEdit:
            return {make(Side::local, K::editorSave, path, localBytes),
                    make(Side::remote, K::overwrite, path, remoteBytes)};
        case Kind::localEditRemoteDelete:
            return {make(Side::local, K::overwrite, path, localBytes), make(Side::remote, K::remove, path)};
        case Kind::localDeleteRemoteEdit:
            return {make(Side::local, K::remove, path), make(Side::remote, K::overwrite, path, remoteBytes)};
        case Kind::remoteFolderDeleteLocalEdit:
            return {make(Side::local, K::overwrite, file, localBytes), make(Side::remote, K::remove, path)};
        case Kind::localFolderDeleteRemoteAdd:
            return {make(Side::local, K::remove, path), make(Side::remote, K::createFile, file, remoteBytes)};
    }
    return {};
}

void Conflict::applyTo(ExpectedTree& tree, std::vector<ExpectedConflictCopy>& copies) const {
    switch (kind) {
        case Kind::editEdit:
            tree.putFile(path, remoteBytes);
            copies.push_back({path, localBytes});
            return;
        case Kind::localEditRemoteDelete:
            tree.putFile(path, localBytes);
            return;
        case Kind::localDeleteRemoteEdit:
            tree.putFile(path, remoteBytes);
            return;
        case Kind::remoteFolderDeleteLocalEdit:
            tree.remove(path);
            tree.addFolder(path);
            tree.putFile(file, localBytes);
            return;
        case Kind::localFolderDeleteRemoteAdd:
            tree.remove(path);
            tree.addFolder(path);
            tree.putFile(file, remoteBytes);
            return;
    }
}

std::string Conflict::describe() const {
    switch (kind) {
        case Kind::editEdit:
            return "edit/edit of \"" + path +
                   "\": the service's version stays at the path, the local one is kept beside it";
        case Kind::localEditRemoteDelete:
            return "local edit, remote delete of \"" + path + "\": the local edit is kept and sent again";
        case Kind::localDeleteRemoteEdit:
            return "local delete, remote edit of \"" + path + "\": the service's edit comes down again";
        case Kind::remoteFolderDeleteLocalEdit:
            return "remote delete of the folder \"" + path + "\", local edit of \"" + file +
                   "\": the folder comes back with the edited file only";
        case Kind::localFolderDeleteRemoteAdd:
            return "local delete of the folder \"" + path + "\", remote add of \"" + file +
                   "\": the folder stays with the added file only";
    }
    return {};
}

std::string RoundPlan::describe() const {
    std::string text = "round " + std::to_string(number) + ": " + (spaced ? "spaced" : "at once");
    if (hostDown)
        text += std::string(", made while the host is down (stopped by ") +
                (stopByKill ? "SIGKILL" : "SIGTERM") + ")";
    if (killBefore) {
        text += ", host killed " + (*killBefore < operations.size()
                                        ? "before operation " + std::to_string(*killBefore + 1)
                                        : "after the operations, " + std::to_string(killAfterHostEvents) +
                                              " host write(s) later");
        text += restartAtOnce ? ", started again at once" : ", started again after the operations";
    }
    if (unreadable) text += ", the folder \"" + *unreadable + "\" unreadable here until the rest converged";
    text += "\n";
    for (const auto& conflict : conflicts) text += "  conflict: " + conflict.describe() + "\n";
    for (const auto& pair : pairs) text += pair.describe();
    for (const auto& fault : faults) text += "  fault: " + fault.dump() + "\n";
    for (std::size_t i = 0; i < operations.size(); ++i)
        text += "  " + std::to_string(i + 1) + ". " + operations[i].describe() + "\n";
    return text;
}

// A round being drawn: the tree as the operations so far left it, the paths each side has
// touched (the other side must stay clear of them and of everything above and below them), and
// those of the same-item pairs (both sides must).
struct TrialPlanner::Draft {
    RoundPlan plan;
    ExpectedTree& tree = plan.expected;
    std::vector<std::string> touched[2];
    std::vector<std::string> pinned;

    std::vector<std::string>& of(Side side) { return touched[side == Side::local ? 0 : 1]; }
    // `reachLinks`: the operation is one made for an item replaced here by a link (its put back,
    // the service's addition to it), which others stay clear of.
    bool free(Side side, const std::string& path, bool reachLinks = false) {
        const auto& other = of(side == Side::local ? Side::remote : Side::local);
        for (const auto& taken : other)
            if (!unrelated(path, taken)) return false;
        for (const auto& taken : pinned)
            if (!unrelated(path, taken)) return false;
        // Files the folder keeps without sending them are the folder's alone: the service side
        // never reaches them or a folder above them.
        if (side == Side::remote)
            for (const auto& kept : tree.localOnlyFiles())
                if (!unrelated(path, kept)) return false;
        if (!reachLinks)
            for (const auto& [linked, entry] : tree.entries())
                if (!entry.heldAs.empty() && !unrelated(path, linked)) return false;
        // The unreadable folder: the folder's operations stay clear of it; the service's may
        // change what is below it, but not the folder or what is above it.
        if (const auto& closed = plan.unreadable) {
            if (side == Side::local ? !unrelated(path, *closed) : isSameOrBelow(*closed, path)) return false;
        }
        return true;
    }
    // The operation made on the tree, its paths taken by its side. A kept folder the service's
    // addition brings back is the service's too: the folder shows it only once the host made it
    // there, which the folder's operations of the round cannot wait for.
    void make(Side side, const Operation& operation) {
        std::vector<std::string> kept;
        for (auto folder = parentOf(operation.path); !folder.empty(); folder = parentOf(folder))
            if (tree.kept(folder)) kept.push_back(folder);
        // A folder put back shows what it held when it was taken away; what the service added to
        // it meanwhile comes down only once the host sees it back, which the round's operations
        // cannot wait for: none of them reaches it after, on either side.
        const auto* entry = tree.find(operation.path);
        if (operation.kind == Operation::Kind::putBack && entry && entry->folder)
            pinned.push_back(operation.path);
        applyOperation(tree, operation);
        of(side).push_back(operation.path);
        if (!operation.target.empty() && operation.kind != Operation::Kind::replaceByLink)
            of(side).push_back(operation.target);
        for (const auto& folder : kept)
            if (tree.contains(folder) && !tree.kept(folder)) of(side).push_back(folder);
    }
};

std::string TrialPlanner::bytes(bool mayBeEmpty) {
    const auto roll = below(100);
    std::size_t size;
    if (roll < 8)
        size = mayBeEmpty && !leftOut_.empty ? 0 : 1 + below(100);
    else if (roll < 60)
        size = 1 + below(4096);
    else if (roll < 90)
        size = 4096 + below(124 * 1024);
    else if (roll < 98)
        size = 128 * 1024 + below(896 * 1024);
    else
        size = (1 << 20) + below(3 << 20);
    std::string out(size, '\0');
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const auto value = random_();
        for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>((value >> (8 * b)) & 0xff);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(random_());
    return out;
}

std::string TrialPlanner::name(bool folder) {
    std::string text =
        leftOut_.unicode ? kAsciiStems[below(kAsciiStems.size())] : kStems[below(kStems.size())];
    text += " " + std::to_string(++names_);
    if (!folder) text += kExtensions[below(kExtensions.size())];
    return text;
}

std::optional<Operation> TrialPlanner::draw(Draft& draft, Side side) {
    using K = Operation::Kind;
    auto& tree = draft.tree;
    if (chance(0.25))
        if (auto odd = drawOdd(draft, side)) return odd;
    // What either side acts on: what the folder shows (an item only the service holds, or one
    // replaced here by a link, is left to the operations made for it).
    std::vector<std::string> files;
    std::vector<std::string> folders{""};
    for (const auto& [path, entry] : tree.entries()) {
        if (tree.shown(path) != ExpectedTree::Shown::item) continue;
        (entry.folder ? folders : files).push_back(path);
    }
    const bool crowded = tree.files().size() > 50 || tree.totalBytes() > (24u << 20);
    const bool sparse = files.size() < 6;
    // Weights of the kinds, in the order of Operation::Kind: a small tree grows, a large one shrinks.
    const int fileCreations = sparse ? 40 : crowded ? 0 : 22;
    const std::array<int, 8> weights{
        fileCreations, crowded ? 0 : 8, 12, 8, side == Side::local ? 8 : 0, 12, 10, crowded ? 30 : 8};
    auto pick = [&](const std::vector<std::string>& paths) -> std::optional<std::string> {
        std::vector<std::string> usable;
        for (const auto& path : paths)
            if (draft.free(side, path)) usable.push_back(path);
        if (usable.empty()) return std::nullopt;
        return usable[below(usable.size())];
    };
    // What a rename, a move or a deletion may take.
    auto items = [&] {
        std::vector<std::string> all = files;
        if (side == Side::remote || !leftOut_.folders)
            all.insert(all.end(), folders.begin() + 1, folders.end());
        return all;
    };
    const int total = [&] {
        int sum = 0;
        for (int w : weights) sum += w;
        return sum;
    }();
    for (int attempt = 0; attempt < 20; ++attempt) {
        int roll = static_cast<int>(below(static_cast<std::size_t>(total)));
        std::size_t kind = 0;
        while (roll >= weights[kind]) roll -= weights[kind++];
        Operation operation;
        operation.side = side;
        operation.kind = static_cast<K>(kind);
        switch (operation.kind) {
            case K::createFile:
            case K::createFolder: {
                const bool folder = operation.kind == K::createFolder;
                const auto parent = folders[below(folders.size())];
                if (std::count(parent.begin(), parent.end(), '/') >= 3) continue;
                operation.path = join(parent, name(folder));
                if (!draft.free(side, operation.path)) continue;
                if (!folder) operation.bytes = bytes(true);
                break;
            }
            case K::overwrite:
            case K::editorSave:
            case K::append: {
                auto path = pick(files);
                if (!path) continue;
                operation.path = *path;
                // The folder never empties a file it sent: the service refuses empty contents, so
                // the two would differ for good by design.
                operation.bytes = bytes(side == Side::remote && operation.kind == K::overwrite);
                if (operation.bytes.empty() && operation.kind == K::append) operation.bytes = "+";
                if (operation.kind == K::append)
                    operation.after = tree.find(*path)->bytes() + operation.bytes;
                // sed reads the file by lines: one that holds none is left as it is.
                operation.tool = operation.kind == K::editorSave && !leftOut_.tools &&
                                 !tree.find(*path)->bytes().empty() && !operation.bytes.empty() &&
                                 chance(0.5);
                break;
            }
            case K::rename:
            case K::move: {
                auto path = pick(items());
                if (!path) continue;
                operation.path = *path;
                const bool folder = tree.isFolder(*path);
                if (operation.kind == K::rename) {
                    operation.target = join(parentOf(*path), name(folder));
                } else {
                    std::vector<std::string> destinations;
                    for (const auto& candidate : folders)
                        if (candidate != parentOf(*path) && !isSameOrBelow(candidate, *path) &&
                            std::count(candidate.begin(), candidate.end(), '/') < 3)
                            destinations.push_back(candidate);
                    if (destinations.empty()) continue;
                    const auto destination = destinations[below(destinations.size())];
                    operation.target = join(destination, nameOf(*path));
                    if (tree.contains(operation.target)) operation.target = join(destination, name(folder));
                }
                if (!draft.free(side, operation.target)) continue;
                // Nothing moves in or out of an unreadable folder, or within it: the host can apply
                // none of it there, and whether it leaves the item's old place meanwhile is its own
                // choice.
                if (const auto& closed = draft.plan.unreadable;
                    closed && (!unrelated(operation.path, *closed) || !unrelated(operation.target, *closed)))
                    continue;
                operation.tool = side == Side::local && folder && !leftOut_.tools && chance(0.5);
                break;
            }
            case K::remove: {
                auto path = pick(items());
                if (!path) continue;
                operation.path = *path;
                break;
            }
            default:
                continue;
        }
        draft.make(side, operation);
        return operation;
    }
    return std::nullopt;
}

std::vector<TreeItem> TrialPlanner::drawTree(std::size_t depth) {
    // A few files and folders, `depth` folders deep at most below its top, as a user's project.
    std::vector<TreeItem> items;
    std::vector<std::string> folders{""};
    const std::size_t count = 3 + below(8);
    for (std::size_t n = 0; n < count; ++n) {
        const auto parent = folders[below(folders.size())];
        const auto level =
            parent.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(parent.begin(), parent.end(), '/'));
        const bool folder = level < depth && chance(0.35);
        TreeItem item;
        item.path = join(parent, name(folder));
        item.folder = folder;
        if (folder) {
            folders.push_back(item.path);
        } else {
            // Small: the tools' own events are the point, not the transfer.
            item.bytes = bytes(true);
            if (item.bytes.size() > 8192) item.bytes.resize(1 + below(8192));
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string TrialPlanner::unholdableName(bool folder) {
    // Longer than a file name may be here (255 bytes), within what the service holds (255
    // characters): characters of three bytes each. (The service refuses control characters, so
    // none comes from it.)
    std::string text;
    while (text.size() <= 255) text += "長い ";
    return text + std::to_string(++names_) + (folder ? "" : ".txt");
}

std::optional<Operation> TrialPlanner::drawOdd(Draft& draft, Side side) {
    using K = Operation::Kind;
    using Shown = ExpectedTree::Shown;
    auto& tree = draft.tree;
    const bool here = side == Side::local;
    const bool crowded = tree.files().size() > 50 || tree.totalBytes() > (24u << 20);
    auto depthOf = [](const std::string& path) {
        return path.empty() ? std::size_t{0}
                            : 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    };
    auto oneOf = [&](const std::vector<std::string>& paths) -> std::optional<std::string> {
        if (paths.empty()) return std::nullopt;
        return paths[below(paths.size())];
    };
    std::vector<std::string> files;
    std::vector<std::string> folders{""};
    for (const auto& [path, entry] : tree.entries())
        if (tree.shown(path) == Shown::item) (entry.folder ? folders : files).push_back(path);
    // Nothing at or below `path` the folder keeps without sending it.
    auto keepsNothingBack = [&](const std::string& path) {
        const auto inside = tree.subtree(path);
        return std::none_of(inside.begin(), inside.end(),
                            [&](const std::string& below) { return tree.find(below)->localOnly; });
    };
    // Items the round found and has not touched yet (a link replaces what the host recorded).
    auto settled = [&](const std::string& path) {
        return std::none_of(draft.of(side).begin(), draft.of(side).end(),
                            [&](const std::string& taken) { return !unrelated(path, taken); });
    };

    Operation operation;
    operation.side = side;
    std::vector<std::function<bool()>> kinds;
    if (here && !leftOut_.tools && !crowded) {
        auto copied = [&](K kind) {
            return [&, kind] {
                std::vector<std::string> parents;
                for (const auto& folder : folders)
                    if (depthOf(folder) <= 1) parents.push_back(folder);
                const auto parent = oneOf(parents);
                if (!parent) return false;
                operation.kind = kind;
                operation.path = join(*parent, name(true));
                if (!draft.free(side, operation.path)) return false;
                operation.tree = drawTree(3 - depthOf(operation.path));
                return true;
            };
        };
        kinds.push_back(copied(K::copyTree));
        kinds.push_back(copied(K::unpackTree));
    }
    if (!leftOut_.replace) {
        kinds.push_back([&] {
            std::vector<std::string> usable;
            for (const auto& file : files)
                if (draft.free(side, file) && (here || !tree.find(file)->localOnly)) usable.push_back(file);
            const auto file = oneOf(usable);
            if (!file || depthOf(*file) > 3) return false;
            operation.kind = K::replaceByFolder;
            operation.path = *file;
            if (depthOf(*file) < 3 && chance(0.6)) {
                operation.target = join(*file, name(false));
                operation.bytes = bytes(false);
            }
            return true;
        });
        kinds.push_back([&] {
            std::vector<std::string> usable;
            for (const auto& folder : folders)
                if (!folder.empty() && tree.ordinary(folder) && draft.free(side, folder) &&
                    (here || !leftOut_.folders))
                    usable.push_back(folder);
            const auto folder = oneOf(usable);
            if (!folder) return false;
            operation.kind = K::replaceByFile;
            operation.path = *folder;
            operation.bytes = bytes(false);
            return true;
        });
    }
    if (here && !leftOut_.links) {
        kinds.push_back([&] {
            std::vector<std::string> usable;
            for (const auto& [path, entry] : tree.entries())
                if (tree.shown(path) == Shown::item && tree.ordinary(path) && keepsNothingBack(path) &&
                    settled(path) && draft.free(side, path))
                    usable.push_back(path);
            const auto item = oneOf(usable);
            if (!item) return false;
            operation.kind = K::replaceByLink;
            operation.path = *item;
            operation.aside = "taken away " + std::to_string(++asides_);
            operation.outside = chance(0.5);
            if (!operation.outside) {
                // Anything the folder shows outside the item, the folder itself included.
                std::vector<std::string> targets;
                for (const auto& path : folders)
                    if (!isSameOrBelow(path, *item)) targets.push_back(path);
                for (const auto& path : files)
                    if (!isSameOrBelow(path, *item)) targets.push_back(path);
                operation.target = *oneOf(targets);
            }
            return true;
        });
        // Put back more often than made, so that a link stays a few rounds.
        for (int n = 0; n < 2; ++n)
            kinds.push_back([&] {
                std::vector<std::string> linked;
                for (const auto& [path, entry] : tree.entries())
                    if (!entry.heldAs.empty() && draft.free(side, path, true)) linked.push_back(path);
                const auto item = oneOf(linked);
                if (!item) return false;
                operation.kind = K::putBack;
                operation.path = *item;
                operation.aside = tree.find(*item)->heldAs;
                return true;
            });
    }
    if (!here && !leftOut_.links) {
        // Another device adds to a folder replaced here by a link: the service keeps it.
        kinds.push_back([&] {
            std::vector<std::string> linked;
            for (const auto& [path, entry] : tree.entries())
                if (entry.folder && !entry.heldAs.empty() && depthOf(path) < 4) linked.push_back(path);
            const auto folder = oneOf(linked);
            if (!folder) return false;
            operation.kind = K::createFile;
            operation.path = join(*folder, name(false));
            operation.bytes = bytes(false);
            return draft.free(side, operation.path, true);
        });
    }
    if (!here && !leftOut_.unholdable) {
        kinds.push_back([&] {
            std::vector<std::string> parents;
            for (const auto& folder : folders)
                if (depthOf(folder) < 4) parents.push_back(folder);
            // Below a name that cannot be held too, and in a kept folder (which stays kept).
            for (const auto& [path, entry] : tree.entries())
                if (entry.folder && entry.serviceOnly && depthOf(path) < 4 &&
                    tree.shown(parentOf(path)) == Shown::item)
                    parents.push_back(path);
            const auto parent = oneOf(parents);
            if (!parent) return false;
            const bool folder = chance(0.4);
            operation.kind = folder ? K::createFolder : K::createFile;
            operation.path = join(*parent, unholdableName(folder));
            if (!folder) operation.bytes = bytes(false);
            return draft.free(side, operation.path);
        });
        kinds.push_back([&] {
            // Removed by another device: a kept folder that keeps nothing else goes with it.
            std::vector<std::string> unheld;
            for (const auto& [path, entry] : tree.entries())
                if (entry.serviceOnly && draft.free(side, path)) unheld.push_back(path);
            const auto item = oneOf(unheld);
            if (!item) return false;
            operation.kind = K::remove;
            operation.path = *item;
            return true;
        });
        kinds.push_back([&] {
            // A file another device puts in a kept folder brings the folder back here.
            std::vector<std::string> kept;
            for (const auto& [path, entry] : tree.entries())
                if (tree.kept(path) && tree.shown(parentOf(path)) == Shown::item && depthOf(path) < 4 &&
                    draft.free(side, path))
                    kept.push_back(path);
            const auto folder = oneOf(kept);
            if (!folder) return false;
            operation.kind = K::createFile;
            operation.path = join(*folder, name(false));
            operation.bytes = bytes(false);
            return true;
        });
    }
    if (kinds.empty()) return std::nullopt;
    for (int attempt = 0; attempt < 6; ++attempt) {
        operation = Operation{};
        operation.side = side;
        if (!kinds[below(kinds.size())]()) continue;
        if (!operation.target.empty() && operation.kind == K::replaceByFolder &&
            !draft.free(side, operation.target))
            continue;
        draft.make(side, operation);
        return operation;
    }
    return std::nullopt;
}

void TrialPlanner::drawConflicts(Draft& draft) {
    using K = Conflict::Kind;
    auto& tree = draft.tree;
    auto freeForBoth = [&](const std::string& path) {
        return draft.free(Side::local, path) && draft.free(Side::remote, path);
    };
    const std::size_t count = 1 + below(3);
    for (std::size_t n = 0; n < count; ++n) {
        Conflict conflict;
        conflict.kind = static_cast<K>(below(5));
        if (conflict.kind == K::remoteFolderDeleteLocalEdit ||
            conflict.kind == K::localFolderDeleteRemoteAdd) {
            // Folders without subfolders, so what stays of them is plain.
            std::vector<std::string> folders;
            for (const auto& folder : tree.folders()) {
                if (folder.empty() || !freeForBoth(folder) || !tree.ordinary(folder)) continue;
                const auto inside = tree.subtree(folder);
                const bool plain =
                    std::none_of(inside.begin() + 1, inside.end(), [&](const std::string& path) {
                        return tree.isFolder(path) || tree.find(path)->localOnly;
                    });
                if (plain && (conflict.kind == K::localFolderDeleteRemoteAdd || inside.size() > 1))
                    folders.push_back(folder);
            }
            if (folders.empty()) continue;
            conflict.path = folders[below(folders.size())];
            auto inside = tree.subtree(conflict.path);
            if (conflict.kind == K::remoteFolderDeleteLocalEdit) {
                conflict.file = inside[1 + below(inside.size() - 1)];
                conflict.localBytes = bytes(false);
            } else {
                conflict.file = join(conflict.path, name(false));
                conflict.remoteBytes = bytes(false);
            }
        } else {
            std::vector<std::string> files;
            for (const auto& file : tree.files())
                if (!tree.find(file)->localOnly && freeForBoth(file) && tree.ordinary(file))
                    files.push_back(file);
            if (files.empty()) continue;
            conflict.path = files[below(files.size())];
            if (conflict.kind != K::localDeleteRemoteEdit) conflict.localBytes = bytes(false);
            if (conflict.kind != K::localEditRemoteDelete) conflict.remoteBytes = bytes(false);
        }
        conflict.applyTo(tree, draft.plan.conflictCopies);
        draft.of(Side::local).push_back(conflict.path);
        draft.of(Side::remote).push_back(conflict.path);
        for (auto& operation : conflict.operations()) draft.plan.operations.push_back(std::move(operation));
        draft.plan.conflicts.push_back(std::move(conflict));
    }
}

std::optional<PairFixture> TrialPlanner::drawFixture(Draft& draft, SameItemPair::Kind kind) {
    using PK = SameItemPair::Kind;
    const auto& tree = draft.tree;
    // A path both sides may act on, with nothing below it that the folder keeps to itself.
    auto usable = [&](const std::string& path) {
        if (!draft.free(Side::local, path) || !draft.free(Side::remote, path) || !tree.ordinary(path))
            return false;
        const auto inside = tree.subtree(path);
        return std::none_of(inside.begin(), inside.end(),
                            [&](const std::string& below) { return tree.find(below)->localOnly; });
    };
    auto oneOf = [&](const std::vector<std::string>& paths) -> std::optional<std::string> {
        if (paths.empty()) return std::nullopt;
        return paths[below(paths.size())];
    };
    auto shallow = [](const std::string& folder) {
        return std::count(folder.begin(), folder.end(), '/') < 3;
    };
    std::vector<std::string> files;
    for (const auto& file : tree.files())
        if (usable(file)) files.push_back(file);
    std::vector<std::string> folders;
    for (const auto& folder : tree.folders())
        if (!folder.empty() && usable(folder)) folders.push_back(folder);
    // Where `item` may move under its own name: another folder, none below `item` or `avoid`.
    auto destination = [&](const std::string& item,
                           const std::optional<std::string>& avoid = {}) -> std::optional<std::string> {
        std::vector<std::string> targets;
        for (const auto& folder : tree.folders()) {
            const auto target = join(folder, nameOf(item));
            if (folder != parentOf(item) && !isSameOrBelow(folder, item) &&
                !(avoid && isSameOrBelow(folder, *avoid)) && shallow(folder) && !tree.contains(target) &&
                usable(target))
                targets.push_back(target);
        }
        return oneOf(targets);
    };
    auto renamed = [&](const std::string& item) { return join(parentOf(item), name(tree.isFolder(item))); };
    auto renamedOrMoved = [&](const std::string& item) {
        auto moved = chance(0.5) ? destination(item) : std::nullopt;
        return moved ? *moved : renamed(item);
    };

    PairFixture fixture;
    std::optional<std::string> local;
    std::optional<std::string> remote;
    if (kind < PK::localFolderRenameOrMoveRemoteEdit) {
        const auto file = oneOf(files);
        if (!file) return std::nullopt;
        fixture.item = *file;
        switch (kind) {
            case PK::localRenameRemoteEdit:
            case PK::renameEditRenameEdit:
            case PK::renameRename:
            case PK::localRenameRemoteMove:
                local = renamed(*file);
                break;
            case PK::localMoveRemoteEdit:
            case PK::localMoveRemoteRename:
            case PK::moveMove:
                local = destination(*file);
                if (!local) return std::nullopt;
                break;
            case PK::localRenameOrMoveRemoteDelete:
            case PK::localRenameOrMoveEditRemoteEdit:
                local = renamedOrMoved(*file);
                break;
            default:
                break;
        }
        switch (kind) {
            case PK::localEditRemoteRename:
            case PK::renameRename:
            case PK::localMoveRemoteRename:
            case PK::localDeleteRemoteRenameEdit:
            case PK::renameEditRenameEdit:
                remote = renamed(*file);
                break;
            case PK::localEditRemoteMove:
            case PK::localRenameRemoteMove:
                remote = destination(*file);
                if (!remote) return std::nullopt;
                break;
            case PK::moveMove:
                remote = destination(*file, parentOf(*local));
                if (!remote) return std::nullopt;
                break;
            case PK::localDeleteRemoteRenameOrMove:
                remote = renamedOrMoved(*file);
                break;
            default:
                break;
        }
    } else if (kind == PK::foldersIntoEachOther) {
        const auto one = oneOf(folders);
        if (!one) return std::nullopt;
        std::vector<std::string> others;
        for (const auto& folder : folders)
            if (unrelated(folder, *one) && shallow(folder) && usable(join(folder, nameOf(*one))) &&
                usable(join(*one, nameOf(folder))))
                others.push_back(folder);
        const auto other = oneOf(others);
        if (!other || !shallow(*one)) return std::nullopt;
        fixture.item = *one;
        fixture.other = *other;
        local = join(*other, nameOf(*one));
        remote = join(*one, nameOf(*other));
    } else {
        const bool moveIn = movesIntoTheFolder(kind);
        const bool moveOut = movesOutOfTheFolder(kind);
        // Folders holding a file of their own, for the edit in them or the move out of them.
        std::vector<std::string> candidates;
        for (const auto& folder : folders)
            if (moveIn || std::any_of(files.begin(), files.end(),
                                      [&](const std::string& file) { return parentOf(file) == folder; }))
                candidates.push_back(folder);
        const auto folder = oneOf(candidates);
        if (!folder) return std::nullopt;
        fixture.item = *folder;
        std::optional<std::string> otherTarget;
        if (moveIn) {
            std::vector<std::string> outside;
            for (const auto& file : files)
                if (!isSameOrBelow(file, *folder) && !tree.contains(join(*folder, nameOf(file))) &&
                    usable(join(*folder, nameOf(file))))
                    outside.push_back(file);
            const auto file = oneOf(outside);
            if (!file) return std::nullopt;
            fixture.other = *file;
            otherTarget = join(*folder, nameOf(*file));
        } else {
            std::vector<std::string> inside;
            for (const auto& file : files)
                if (parentOf(file) == *folder) inside.push_back(file);
            fixture.other = *oneOf(inside);
            if (moveOut) {
                otherTarget = destination(fixture.other, *folder);
                if (!otherTarget) return std::nullopt;
            }
        }
        // (Unused where the folder is deleted.)
        const std::optional<std::string> folderTarget = renamedOrMoved(*folder);
        const bool folderHere = changesAFolderHere(kind);
        (folderHere ? local : remote) = folderTarget;
        (folderHere ? remote : local) = otherTarget;
    }
    if (local) fixture.localTarget = *local;
    if (remote) fixture.remoteTarget = *remote;
    constexpr std::array kEdits{Operation::Kind::overwrite, Operation::Kind::append,
                                Operation::Kind::editorSave};
    fixture.localEdit = kEdits[below(kEdits.size())];
    fixture.localBytes = bytes(false);
    fixture.remoteBytes = bytes(false);
    return fixture;
}

void TrialPlanner::drawPairs(Draft& draft) {
    using Timing = SameItemPair::Timing;
    using PK = SameItemPair::Kind;
    const auto timing = static_cast<Timing>(pairRounds_ % SameItemPair::kTimings);
    auto& deck = decks_[static_cast<std::size_t>(timing)];
    if (deck.empty()) {
        for (std::size_t k = 0; k < SameItemPair::kKinds; ++k)
            if (!leftOut_.folders || !changesAFolderHere(static_cast<PK>(k)))
                deck.push_back(static_cast<PK>(k));
        std::shuffle(deck.begin(), deck.end(), random_);
    }
    // A kind whose items the tree lacks yet stays in the deck for a later round.
    const std::size_t count = 2 + below(3);
    for (std::size_t i = 0; i < deck.size() && draft.plan.pairs.size() < count;) {
        const auto fixture = drawFixture(draft, deck[i]);
        if (!fixture) {
            ++i;
            continue;
        }
        auto pair = makeSameItemPair(deck[i], timing, draft.tree, *fixture);
        for (auto& path : pair.paths()) draft.pinned.push_back(std::move(path));
        draft.tree.remove(fixture->item);
        if (!fixture->other.empty()) draft.tree.remove(fixture->other);
        draft.plan.pairs.push_back(std::move(pair));
        deck.erase(deck.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (draft.plan.pairs.empty()) return;
    ++pairRounds_;
    if (timing == Timing::hostDown) {
        draft.plan.hostDown = true;
        draft.plan.stopByKill = chance(0.5);
    }
}

std::vector<nlohmann::json> TrialPlanner::drawFaults() {
    using nlohmann::json;
    // Aimed at the host's requests only (the test's own calls carry no device header).
    auto rule = [&](json fields) {
        fields["device"] = ".";
        fields["times"] = 1 + static_cast<int>(below(3));
        return fields;
    };
    const std::string download = "/item/[0-9]+$";
    std::vector<json> choices = {
        rule({{"method", "GET"}, {"path", download}, {"status", 503}}),
        rule({{"method", "POST"}, {"path", "/file$"}, {"status", 500}}),
        rule({{"path", "/item"}, {"status", 429}, {"headers", {{"Retry-After", "1"}}}}),
        rule({{"method", "GET"}, {"path", download}, {"cutAfterBytes", 100 + below(4000)}}),
        rule({{"method", "POST"}, {"path", "/file$"}, {"cutAfterBytes", 100 + below(4000)}}),
        rule({{"method", "GET"}, {"path", "/account/modification"}, {"status", 500}}),
        rule({{"method", "POST"}, {"path", "/item/(delete|move)$"}, {"status", 503}}),
        rule({{"method", "PUT"}, {"path", "/item/[0-9]+$"}, {"status", 500}}),
    };
    std::vector<json> faults;
    const std::size_t count = 1 + below(2);
    for (std::size_t i = 0; i < count; ++i) faults.push_back(choices[below(choices.size())]);
    // Three failures at most, whichever requests the rules share: the host's backoff doubles from
    // 2 s, so three cost it 14 s, while six in a row on one request would cost two minutes, longer
    // than the suite's bounded runs last.
    if (faults.size() == 2) {
        const int left = 3 - faults[0]["times"].get<int>();
        if (left == 0)
            faults.pop_back();
        else
            faults[1]["times"] = std::min(left, faults[1]["times"].get<int>());
    }
    return faults;
}

bool TrialPlanner::drawUnreadable(Draft& draft, const ExpectedTree& before) {
    // A folder the host knows, below the top, holding only what the folder shows.
    std::vector<std::string> folders;
    for (const auto& folder : before.folders())
        if (!folder.empty() && before.ordinary(folder) && before.shown(folder) == ExpectedTree::Shown::item)
            folders.push_back(folder);
    if (folders.empty()) return false;
    draft.plan.unreadable = folders[below(folders.size())];
    return true;
}

RoundPlan TrialPlanner::next(int number, const ExpectedTree& before) {
    Draft draft;
    draft.plan.number = number;
    draft.tree = before;
    draft.plan.spaced = chance(0.4);
    // A round whose folder changes while the host is down (stopped for the round, or killed: one
    // started again at once still meets at its start a change it had not sent when it was killed)
    // leaves one item the host recorded as it was: a start that finds none of them on disk takes
    // the folder for an emptied or replaced one and starts afresh, deleting nothing, which the
    // model does not follow.
    const bool kill = chance(0.2) && !leftOut_.kills;
    const bool restartLater = kill && chance(0.5);
    auto keepOneItem = [&] {
        std::vector<std::string> recorded;
        for (const auto& [path, entry] : before.entries())
            if (!entry.localOnly && before.ordinary(path)) recorded.push_back(path);
        if (recorded.empty()) return;
        // Taken by the other side: the folder side stays clear of it and of what is above it.
        draft.of(Side::remote).push_back(recorded[below(recorded.size())]);
    };
    if (number > 1 && chance(0.12) && !leftOut_.conflicts) {
        draft.plan.hostDown = true;
        draft.plan.stopByKill = chance(0.5);
        keepOneItem();
        drawConflicts(draft);
    } else if (kill) {
        keepOneItem();
    } else if (number > 1 && !leftOut_.sameItem && chance(0.28)) {
        keepOneItem();  // for pairs made with the host down
        drawPairs(draft);
    } else if (number > 1 && !leftOut_.unreadable && chance(0.08)) {
        drawUnreadable(draft, before);
    }
    const std::size_t localCount = below(5);
    const std::size_t remoteCount = below(draft.plan.hostDown ? 3 : 5);
    std::vector<Side> order(localCount, Side::local);
    order.insert(order.end(), remoteCount, Side::remote);
    if (order.empty() && !draft.plan.hostDown) order.push_back(Side::local);
    std::shuffle(order.begin(), order.end(), random_);
    for (auto side : order)
        if (auto operation = draw(draft, side)) draft.plan.operations.push_back(std::move(*operation));
    // (A round with an unreadable folder has none: the host cannot settle while a folder stays
    // out of its reach, and the faults go only once it settled.)
    if (chance(0.25) && !leftOut_.faults && !draft.plan.unreadable) draft.plan.faults = drawFaults();
    if (!draft.plan.hostDown && draft.plan.pairs.empty() && kill) {
        draft.plan.killBefore = below(draft.plan.operations.size() + 1);
        draft.plan.killAfterHostEvents = 1 + static_cast<int>(below(30));
        draft.plan.restartAtOnce = *draft.plan.killBefore == draft.plan.operations.size() || !restartLater;
    }
    return std::move(draft.plan);
}

}  // namespace tessel::endtoend::trials
