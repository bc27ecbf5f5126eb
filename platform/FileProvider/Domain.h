#pragma once
// A File Provider domain as the host knows it: the identifier it is registered under (also the
// bus name of its host process) and the name the user sees.

#include <string>

namespace platform::fileprovider {

struct Domain {
    std::string identifier;
    std::string displayName;
    bool operator==(const Domain&) const = default;
};

// What a removal does with the files of the domain's folder.
enum class DomainRemovalMode : int {
    removeAll = 0,
    preserveDirtyUserData = 1,
    // The domain goes; every downloaded file stays on disk, beside the old root folder.
    preserveDownloadedUserData = 2,
};

}  // namespace platform::fileprovider
