#pragma once
// Finds the sync folder of the edition's previous-generation application on this computer, from
// the "FolderPath" of its "UserGuide.plist" settings file, so the first sign-in can offer to
// migrate it. Reads local files only and never fails: every problem means "no folder".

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

    // `path` in canonical form when it is an absolute path that resolves (links followed) to an
    // existing folder strictly inside the canonical `home`. The folder is later moved or taken
    // over by the sync domain, so a settings file must not be able to point it at the home
    // itself, at system folders, or through a link at anything outside the user's own files.
    static std::optional<std::filesystem::path> acceptedFolder(const std::string& path,
                                                               const std::filesystem::path& home);

private:
    InjectedMember<AppEnvironmentKey, std::vector<std::string>> appV3Identifiers{
        [](const AppEnvironment& environment) { return environment.appV3Identifiers(); }};
    Options options_;
    TesselLogger logger_{"GetPartnerFolderPathV3UseCase"};
};

}  // namespace tessel
