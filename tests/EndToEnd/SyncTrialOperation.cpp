/*
 * Each operation of a trial round is used twice: to print a line for the failure report, and to
 * change the model tree that the round is checked against. Both uses switch over the operation's
 * kind, and the printing only reads it. The planner draws every operation against the tree as the
 * earlier ones left it, so they must be applied in the order drawn.
 */
#include "SyncTrialOperation.h"

namespace tessel::endtoend::trials {

namespace {

const char* sideName(Side side) {
    // Both labels are six characters wide, so the columns after them line up.
    return side == Side::local ? "local " : "remote";
}

std::string sizeText(const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes";
}

// A name as the failure shows it: control characters escaped, a long one cut.
std::string shownName(const std::string& path) {
    std::string text;
    for (char c : path) {
        // Where char is signed, the bytes of an accented letter are negative: uncast, they would
        // pass for control characters and index kHex below zero.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static const char* const kHex = "0123456789abcdef";
            // The high half comes first: a newline, 0x0a, gives digits 0 and 10 and shows as \x0a.
            text += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
        } else {
            text += c;
        }
    }
    if (text.size() > 120) {
        // Cut between characters: a continuation byte (10xxxxxx) never starts a part.
        auto boundary = [&](std::size_t at) {
            while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
            return at;
        };
        // Positions are bytes, counted after escaping. In a 265-byte name repeating two three-byte
        // characters and a space, byte 60 lies inside a character, so the head ends at 59; the
        // tail steps back from 225 to 224. That leaves 59 + 3 + 41 = 103 bytes.
        const auto head = boundary(60);
        const auto tail = boundary(text.size() - 40);
        text = text.substr(0, head) + "..." + text.substr(tail);
    }
    return "\"" + text + "\"";
}

std::string treeText(const std::vector<TreeItem>& tree) {
    std::size_t folders = 0;
    std::size_t bytes = 0;
    for (const auto& item : tree) {
        folders += item.folder;
        bytes += item.bytes.size();
    }
    return std::to_string(tree.size() - folders) + " file(s), " + std::to_string(folders) +
           " folder(s) below it, " + std::to_string(bytes) + " bytes";
}

}  // namespace

std::string Operation::describe() const {
    std::string text = sideName(side);
    const auto at = shownName(path);
    switch (kind) {
        case Kind::createFile:
            return text + " create file   " + at + " (" + sizeText(bytes) + ")";
        case Kind::createFolder:
            return text + " create folder " + at;
        case Kind::overwrite:
            return text + " overwrite     " + at + " (" + sizeText(bytes) + ")";
        case Kind::append:
            return text + " append to     " + at + " (" + sizeText(bytes) + " more)";
        case Kind::editorSave:
            return text + " editor save   " + at + " (" + sizeText(bytes) +
                   (tool ? ", by sed -i)" : ", by a temporary file)");
        case Kind::rename:
            return text + " rename        " + at + " to " + shownName(target) + (tool ? " (by mv)" : "");
        case Kind::move:
            return text + " move          " + at + " to " + shownName(target) + (tool ? " (by mv)" : "");
        case Kind::remove:
            return text + " delete        " + at;
        case Kind::copyTree:
            return text + " copy a tree   " + at + " (by cp -a: " + treeText(tree) + ")";
        case Kind::unpackTree:
            return text + " unpack a tree " + at + " (by tar -x: " + treeText(tree) + ")";
        case Kind::replaceByFolder:
            return text + " replace file  " + at + " by a folder" +
                   (target.empty() ? "" : " holding " + shownName(target) + " (" + sizeText(bytes) + ")");
        case Kind::replaceByFile:
            return text + " replace folder " + at + " by a file (" + sizeText(bytes) + ")";
        case Kind::replaceByLink:
            // The choice rests on `outside`, not on an empty target: an empty target is a valid
            // link to the top folder itself.
            return text + " replace       " + at + " by a link to " +
                   (outside ? "the item, held outside as \"" + aside + "\"" : shownName(target)) +
                   (outside ? "" : " (the item held outside as \"" + aside + "\")");
        case Kind::putBack:
            return text + " put back      " + at + " (the link removed, \"" + aside + "\" moved back in)";
    }
    return text;
}

// Changes the tree in place. The link kinds dereference what find returns, so their path must
// already be in the tree.
void applyOperation(ExpectedTree& tree, const Operation& operation) {
    using K = Operation::Kind;
    const bool here = operation.side == Side::local;
    switch (operation.kind) {
        case K::createFile:
        case K::createFolder: {
            if (operation.kind == K::createFolder)
                tree.addFolder(operation.path);
            else
                tree.putFile(operation.path, operation.bytes, here && operation.bytes.empty());
            // Only the last part of the path is tested. The entry has to exist by now, as it is
            // copied, marked and put back.
            if (!holdableHere(nameOf(operation.path))) {
                auto entry = *tree.find(operation.path);
                entry.serviceOnly = true;
                tree.put(operation.path, entry);
            }
            if (!here) tree.bringBackKeptAbove(operation.path);
            return;
        }
        case K::overwrite:
        case K::editorSave:
            tree.putFile(operation.path, operation.bytes);
            return;
        case K::append:
            // `bytes` holds just the added part: "ab" with "+" appended is stored from `after` as
            // "ab+".
            tree.putFile(operation.path, operation.after);
            return;
        case K::rename:
        case K::move:
            tree.move(operation.path, operation.target);
            return;
        case K::remove:
            if (here) {
                tree.removeHere(operation.path);
            } else {
                tree.remove(operation.path);
                // Comes after the removal, which may have taken the last thing a folder was kept
                // for.
                tree.dropKeptWithoutReason(operation.path);
            }
            return;
        case K::copyTree:
        case K::unpackTree:
            tree.addFolder(operation.path);
            for (const auto& item : operation.tree) {
                // Item paths are relative to the copied top: "b/c.txt" below "a" becomes
                // "a/b/c.txt".
                const auto path = join(operation.path, item.path);
                if (item.folder)
                    tree.addFolder(path);
                else
                    tree.putFile(path, item.bytes, item.bytes.empty());
            }
            return;
        case K::replaceByFolder:
            tree.remove(operation.path);
            tree.addFolder(operation.path);
            // Unlike the items of a copied tree, `target` is already a full path. When empty, the
            // new folder stays empty.
            if (!operation.target.empty()) tree.putFile(operation.target, operation.bytes);
            return;
        case K::replaceByFile:
            // Removed first, so that nothing the folder held stays listed below what is now a
            // file.
            tree.remove(operation.path);
            tree.putFile(operation.path, operation.bytes);
            return;
        case K::replaceByLink:
        case K::putBack: {
            auto entry = *tree.find(operation.path);
            // The item keeps its entry and contents while a link stands in for it. A non-empty
            // heldAs is what marks it as replaced, and putting it back clears that.
            entry.heldAs = operation.kind == K::replaceByLink ? operation.aside : std::string();
            tree.put(operation.path, entry);
            return;
        }
    }
}

}  // namespace tessel::endtoend::trials
