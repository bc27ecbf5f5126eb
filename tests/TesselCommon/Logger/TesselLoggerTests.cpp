#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "DI/ServiceRegistry.h"
#include "Logger/FileLogger.h"
#include "Logger/TesselLogger.h"
#include "SystemLog/LogFiles.h"
#include "TemporaryFolder.h"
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

TEST(TesselLogger, ALineLoggedWhileTheProcessExitsFindsItsFolder) {
    // The writer looks the log folder up in the registry when it writes a day's first line. Here
    // that happens after static destructors have started: the registry was reset (as tests do)
    // and the placeholder environment was built after the exit handler that logs, so exit ends
    // the placeholder's lifetime first. The sanitizers stop the child if anything read is gone.
    testing::TemporaryFolder state;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        static FileLogger* logger = new FileLogger("exit");
        std::atexit([] {
            logger->log(LogType::info, "Exit", "written during exit", nullptr);
            logger->flush();
        });
        ServiceRegistry::shared().resetForTesting();
        (void)AppEnvironmentKey::liveValue();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(state.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    EXPECT_NE(text.find(" I [Exit] written during exit\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessel
