#pragma once
// The kind of change one synchronisation step made to an item. Four kinds carry a payload: the
// previous name of a rename, the previous parent's server id of a move.

#include <cstdint>
#include <string>
#include <variant>

namespace tessel {

class FileModificationType {
public:
    enum class Kind {
        fileRenamedOnServer,
        fileMovedOnServer,
        fileRenamedOnSystem,
        fileMovedOnSystem,
        fileNewOnServer,
        fileModifiedOnServer,
        fileDeletedOnServer,
        fileModifiedOnSystem,
        fileDeletedOnSystem,
        fileConflicts,
        fileDownloadedOnSystem,
        fileUploadedOnServer,
        fileNewOnSystem,
        filePendingOnSystem,
    };

    static FileModificationType fileRenamedOnServer(std::string oldName) {
        return {Kind::fileRenamedOnServer, std::move(oldName)};
    }
    static FileModificationType fileMovedOnServer(std::int64_t oldParentId) {
        return {Kind::fileMovedOnServer, oldParentId};
    }
    static FileModificationType fileRenamedOnSystem(std::string oldName) {
        return {Kind::fileRenamedOnSystem, std::move(oldName)};
    }
    static FileModificationType fileMovedOnSystem(std::int64_t oldParentId) {
        return {Kind::fileMovedOnSystem, oldParentId};
    }
    // The kinds without payload.
    FileModificationType(Kind kind);  // NOLINT: implicit, so a plain kind reads as a type

    Kind kind() const { return kind_; }
    // The rename kinds' previous name, the move kinds' previous parent id.
    const std::string* renamedFrom() const { return std::get_if<std::string>(&payload_); }
    const std::int64_t* movedFrom() const { return std::get_if<std::int64_t>(&payload_); }

    // The fixed display text of the kind ("Renamed on Server", ...); never the payload. It is
    // also the transfer window's localisation key.
    std::string actionKind() const;

    bool operator==(const FileModificationType&) const = default;

private:
    FileModificationType(Kind kind, std::variant<std::monostate, std::string, std::int64_t> payload)
        : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::variant<std::monostate, std::string, std::int64_t> payload_;
};

}  // namespace tessel
