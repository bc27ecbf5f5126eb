#pragma once
// The updater's settings in an INI file of the application's configuration folder.

#include <filesystem>

#include "Update/StandardUpdater.h"

namespace platform::update {

class QSettingsUpdaterSettings final : public UpdaterSettings {
public:
    explicit QSettingsUpdaterSettings(std::filesystem::path file);

    std::optional<bool> automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool value) override;
    std::optional<std::chrono::system_clock::time_point> lastCheckTime() const override;
    void setLastCheckTime(std::chrono::system_clock::time_point time) override;

private:
    std::filesystem::path file_;
};

}  // namespace platform::update
