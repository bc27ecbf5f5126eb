#pragma once
// Finds the sync folder of the edition's previous-generation application on this computer, from
// the "FolderPath" of its "UserGuide.plist" settings file, so the first sign-in can offer to
// migrate it. Reads local files only and never fails: every problem means "no folder".

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Logger/TesselLogger.h"

namespace tessel {

class GetPartnerFolderPathV3UseCase {
public:
    using Value = GetPartnerFolderPathV3UseCase;
    static std::shared_ptr<GetPartnerFolderPathV3UseCase> liveValue() {
        return std::make_shared<GetPartnerFolderPathV3UseCase>();
    }

    struct Options {
        // The user's application data folders; the settings files are looked for in the last.
        std::function<std::vector<std::filesystem::path>()> applicationSupportDirectories;
        // The home folder that a migrated folder must lie strictly inside.
        std::function<std::optional<std::filesystem::path>()> homeDirectory;
    };

    GetPartnerFolderPathV3UseCase();
    explicit GetPartnerFolderPathV3UseCase(Options options);
    virtual ~GetPartnerFolderPathV3UseCase() = default;

    virtual std::optional<std::filesystem::path> operator()() const;

    // The first identifier of `appV3Identifiers`, in order, whose settings file under
    // `applicationSupport` names an acceptable folder; that folder in canonical form.
    std::optional<std::filesystem::path> getFolderPath(const std::filesystem::path& applicationSupport) const;

    // `path` in canonical form when it is an absolute path to an existing folder that is either
    // - strictly inside the canonical `home` (links followed), or
    // - on another volume than the home (an old sync folder on a disk under /media is common),
    //   owned by `user`, named without any link or dot segment, and neither a system folder, a
    //   folder directly under "/", nor a folder holding the home.
    // The folder is later moved or taken over by the sync domain, so a settings file must not be
    // able to point it at the home itself, at system folders, at another user's files, or
    // through a link at anything else.
    static std::optional<std::filesystem::path> acceptedFolder(const std::string& path,
                                                               const std::filesystem::path& home,
                                                               uid_t user = ::geteuid());

private:
    InjectedMember<AppEnvironmentKey, std::vector<std::string>> appV3Identifiers{
        [](const AppEnvironment& environment) { return environment.appV3Identifiers(); }};
    Options options_;
    TesselLogger logger_{"GetPartnerFolderPathV3UseCase"};
};

}  // namespace tessel
