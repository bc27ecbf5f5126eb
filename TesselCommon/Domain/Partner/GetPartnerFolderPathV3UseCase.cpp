#include "Domain/Partner/GetPartnerFolderPathV3UseCase.h"

#include <algorithm>

#include "Foundation/UserDirectories.h"
#include "PropertyList/Dictionary.h"

namespace tessel {

namespace fs = std::filesystem;

GetPartnerFolderPathV3UseCase::GetPartnerFolderPathV3UseCase()
    : GetPartnerFolderPathV3UseCase(Options{platform::foundation::applicationSupportDirectories,
                                            platform::foundation::homeDirectory}) {}

GetPartnerFolderPathV3UseCase::GetPartnerFolderPathV3UseCase(Options options)
    : options_(std::move(options)) {}

std::optional<fs::path> GetPartnerFolderPathV3UseCase::operator()() const {
    auto folders = options_.applicationSupportDirectories ? options_.applicationSupportDirectories()
                                                          : std::vector<fs::path>{};
    if (folders.empty()) return std::nullopt;
    return getFolderPath(folders.back());
}

std::optional<fs::path> GetPartnerFolderPathV3UseCase::getFolderPath(
    const fs::path& applicationSupport) const {
    auto home = options_.homeDirectory ? options_.homeDirectory() : std::nullopt;
    for (const auto& identifier : appV3Identifiers()) {
        auto settings = platform::propertylist::Dictionary::contentsOfFile(applicationSupport / identifier /
                                                                           "UserGuide.plist");
        if (!settings) continue;
        auto folderPath = settings->string("FolderPath");
        if (!folderPath) continue;
        if (!home) {
            logger_.error("no home folder: the previous sync folder of " + identifier + " is not used");
            continue;
        }
        if (auto folder = acceptedFolder(*folderPath, *home)) return folder;
        logger_.warning("previous sync folder of " + identifier + " refused: " + *folderPath);
    }
    return std::nullopt;
}

std::optional<fs::path> GetPartnerFolderPathV3UseCase::acceptedFolder(const std::string& path,
                                                                      const fs::path& home) {
    if (path.empty() || !fs::path(path).is_absolute()) return std::nullopt;
    std::error_code error;
    auto folder = fs::canonical(path, error);
    if (error || !fs::is_directory(folder, error) || error) return std::nullopt;
    auto root = fs::canonical(home, error);
    if (error) return std::nullopt;
    // Compared by components, so "/home/ann" does not contain "/home/anna".
    auto [inRoot, inFolder] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    if (inRoot != root.end() || inFolder == folder.end()) return std::nullopt;
    return folder;
}

}  // namespace tessel
