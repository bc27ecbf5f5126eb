#include "SyncTrialOperation.h"

namespace tessel::endtoend::trials {

namespace {

const char* sideName(Side side) {
    return side == Side::local ? "local " : "remote";
}

std::string sizeText(const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes";
}

}  // namespace

std::string Operation::describe() const {
    std::string text = sideName(side);
    switch (kind) {
        case Kind::createFile:
            return text + " create file   \"" + path + "\" (" + sizeText(bytes) + ")";
        case Kind::createFolder:
            return text + " create folder \"" + path + "\"";
        case Kind::overwrite:
            return text + " overwrite     \"" + path + "\" (" + sizeText(bytes) + ")";
        case Kind::append:
            return text + " append to     \"" + path + "\" (" + sizeText(bytes) + " more)";
        case Kind::editorSave:
            return text + " editor save   \"" + path + "\" (" + sizeText(bytes) + ", by a temporary file)";
        case Kind::rename:
            return text + " rename        \"" + path + "\" to \"" + target + "\"";
        case Kind::move:
            return text + " move          \"" + path + "\" to \"" + target + "\"";
        case Kind::remove:
            return text + " delete        \"" + path + "\"";
    }
    return text;
}

void applyOperation(ExpectedTree& tree, const Operation& operation) {
    using K = Operation::Kind;
    switch (operation.kind) {
        case K::createFile:
            tree.putFile(operation.path, operation.bytes,
                         operation.side == Side::local && operation.bytes.empty());
            return;
        case K::createFolder:
            tree.addFolder(operation.path);
            return;
        case K::overwrite:
        case K::editorSave:
            tree.putFile(operation.path, operation.bytes);
            return;
        case K::append:
            tree.putFile(operation.path, operation.after);
            return;
        case K::rename:
        case K::move:
            tree.move(operation.path, operation.target);
            return;
        case K::remove:
            tree.remove(operation.path);
            return;
    }
}

}  // namespace tessel::endtoend::trials
