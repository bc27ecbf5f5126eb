/*
 * Gives each kind of change its fixed English display text; the payload plays no part in it. Kinds
 * that happened on the system side read "on Mac", and a conflict names no side.
 */
#include "Domain/OperationHistory/FileModificationType.h"

namespace tessel {

// The payload stays empty, so renamedFrom() and movedFrom() both return null, even for a rename or
// move kind passed in this way.
FileModificationType::FileModificationType(Kind kind) : kind_(kind) {}

std::string FileModificationType::actionKind() const {
    switch (kind_) {
        case Kind::fileRenamedOnServer:
            return "Renamed on Server";
        case Kind::fileMovedOnServer:
            return "Moved on Server";
        case Kind::fileRenamedOnSystem:
            return "Renamed on Mac";
        case Kind::fileMovedOnSystem:
            return "Moved on Mac";
        case Kind::fileNewOnServer:
            return "New on Server";
        case Kind::fileModifiedOnServer:
            return "Modified on Server";
        case Kind::fileDeletedOnServer:
            return "Deleted on Server";
        case Kind::fileModifiedOnSystem:
            return "Modified on Mac";
        case Kind::fileDeletedOnSystem:
            return "Deleted on Mac";
        case Kind::fileConflicts:
            return "Conflicts";
        case Kind::fileDownloadedOnSystem:
            return "Downloaded on Mac";
        case Kind::fileUploadedOnServer:
            return "Uploaded on Server";
        case Kind::fileNewOnSystem:
            return "New on Mac";
        case Kind::filePendingOnSystem:
            return "Pending on Mac";
    }
    // The switch has no default and covers all enumerators, so only a value outside the
    // enumeration gets here.
    return "";
}

}  // namespace tessel
