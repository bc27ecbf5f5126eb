#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "DI/ServiceRegistry.h"
#include "Logger/FileLogger.h"
#include "Logger/TesselLogger.h"
#include "SystemLog/LogFiles.h"
#include "TestAppEnvironment.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

TEST(TesselLogger, EveryLevelReachesTheSharedDailyFileOfTheExecutable) {
    ServiceRegistry::shared().resetForTesting();
    ServiceRegistry::shared().install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>(
        testing::TestAppEnvironment::Names{.appName = "LoggerTests"}));
    // The test runner points the state folder at a throw-away one; run alone, use a fresh one.
    const auto state = platform::systemlog::userStateFolder();
    ASSERT_TRUE(state);

    TesselLogger logger("AuthService");
    const std::string marker = "marker-" + std::to_string(::getpid());
    logger.debug(marker + " debug");  // off in the system log, still in the file
    logger.warning(marker + " warning");
    logger.log(LogType::defaultType, marker + " default");
    ASSERT_TRUE(TesselLogger::sharedFileLogger().flush());

    const fs::path year = *state / "LoggerTests" / platform::systemlog::executableName() / "Logs";
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(year)) {
        if (entry.path().filename().string().find("-common.log") == std::string::npos) continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    EXPECT_NE(text.find(" D [AuthService] " + marker + " debug\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" E [AuthService] " + marker + " warning\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   [AuthService] " + marker + " default\n"), std::string::npos) << text;
    ServiceRegistry::shared().resetForTesting();
}

}  // namespace
}  // namespace tessel
