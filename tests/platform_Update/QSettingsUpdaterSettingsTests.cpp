/*
 * Writes both updater settings through one object and reads them back through a second one on the
 * same path.
 */
#include <gtest/gtest.h>

#include "TemporaryFolder.h"
#include "Update/QSettingsUpdaterSettings.h"

namespace platform::update {
namespace {

TEST(QSettingsUpdaterSettingsTest, TheSettingAndTheLastCheckSurviveARestart) {
    tessel::testing::TemporaryFolder folder;
    const auto file = folder.path() / "Lumora" / "Updates.conf";
    {
        QSettingsUpdaterSettings fresh(file);
        EXPECT_FALSE(fresh.automaticallyChecksForUpdates().has_value()) << "unset until the user chooses";
        EXPECT_FALSE(fresh.lastCheckTime().has_value());
        fresh.setAutomaticallyChecksForUpdates(false);
        fresh.setLastCheckTime(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'123)));
    }
    // The first object was destroyed with its scope, so this one starts from the path alone.
    QSettingsUpdaterSettings reopened(file);
    // An empty optional is not equal to false, so this also fails if the choice was lost.
    EXPECT_EQ(reopened.automaticallyChecksForUpdates(), false);
    EXPECT_EQ(reopened.lastCheckTime(),
              std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'123)));
}

}  // namespace
}  // namespace platform::update
