/*
 * Searches the settings files of earlier applications for a sync folder and returns the first that
 * passes checks against the real file system. The call operator picks one application data folder,
 * getFolderPath walks the identifiers beneath it, and acceptedFolder judges each path found. A
 * missing setting or a refused path moves the search on to the next identifier, so an empty result
 * means that none qualified. Both folder lookups come in through the options, so a caller can
 * replace them.
 */
#include "Domain/Partner/GetPartnerFolderPathV3UseCase.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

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
    // An unset function counts as no folders, since calling an empty std::function would throw.
    auto folders = options_.applicationSupportDirectories ? options_.applicationSupportDirectories()
                                                          : std::vector<fs::path>{};
    // Must come before back(), which is undefined on an empty vector.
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

namespace {

// Folders of the system, and what lies under them: never a user's sync folder.
bool isSystemFolder(const fs::path& folder) {
    static const char* const kSystemTops[] = {"bin",    "boot",       "dev", "etc",  "lib",  "lib32", "lib64",
                                              "libx32", "lost+found", "opt", "proc", "root", "run",   "sbin",
                                              "snap",   "srv",        "sys", "usr",  "var"};
    auto part = folder.begin();
    // The first component of an absolute path is "/" and the second its top folder, so
    // "/usr/share" gives "usr".
    if (part == folder.end() || ++part == folder.end()) return true;  // "/" itself
    const std::string top = part->string();
    // Removable disks are mounted under /run/media/<user> on some systems.
    if (top == "run") return !(++part != folder.end() && part->string() == "media");
    return std::find(std::begin(kSystemTops), std::end(kSystemTops), top) != std::end(kSystemTops);
}

// Whether `inner` lies inside `outer` (or is it), compared by components, so "/home/ann" does
// not contain "/home/anna".
bool contains(const fs::path& outer, const fs::path& inner) {
    // The four-iterator form also stops when `inner` is the shorter path. Reaching the end of
    // `outer` means that all its components matched, as with "/home/ann" and "/home/ann/Sync".
    auto [inOuter, inInner] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return inOuter == outer.end();
}

}  // namespace

std::optional<fs::path> GetPartnerFolderPathV3UseCase::acceptedFolder(const std::string& path,
                                                                      const fs::path& home, uid_t user) {
    if (path.empty() || !fs::path(path).is_absolute()) return std::nullopt;
    std::error_code error;
    // Resolves links and fails if the path does not exist; the error_code overload reports that
    // without throwing.
    auto folder = fs::canonical(path, error);
    if (error || !fs::is_directory(folder, error) || error) return std::nullopt;
    auto root = fs::canonical(home, error);
    if (error) return std::nullopt;
    if (contains(root, folder)) {
        if (folder == root) return std::nullopt;
        return folder;
    }

    // Elsewhere only the user's own folder on another volume, named exactly.
    auto named = fs::path(path).lexically_normal();
    // A trailing slash survives normalization: "/media/ann/Old/" has an empty filename, while the
    // canonical form has no such slash. Without this step the next comparison would refuse the
    // folder.
    if (!named.has_filename()) named = named.parent_path();
    if (named != folder) return std::nullopt;
    // With the home at "/mnt/users/ann", the last test refuses "/mnt/users", and the middle one
    // refuses "/mnt".
    if (isSystemFolder(folder) || folder.parent_path() == folder.root_path() || contains(folder, root))
        return std::nullopt;
    struct stat folderInfo {
    }, homeInfo{};
    // lstat does not follow a link, so a folder replaced by a link since canonical() ran fails the
    // S_ISDIR test below.
    if (::lstat(folder.c_str(), &folderInfo) != 0 || ::stat(root.c_str(), &homeInfo) != 0)
        return std::nullopt;
    if (!S_ISDIR(folderInfo.st_mode) || folderInfo.st_uid != user) return std::nullopt;
    // Equal device numbers mean the folder shares the home's file system, so it is not on another
    // volume.
    if (folderInfo.st_dev == homeInfo.st_dev) return std::nullopt;
    return folder;
}

}  // namespace tessel
