// The extension's lines go to its own daily file "extension", each with its category; a warning
// is an error line, and debug lines reach the file even though the system log drops them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "ExtensionLogger.h"
#include "Logger/FileLogger.h"
#include "TestAppEnvironment.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionLogger, CategoriesShareTheExtensionFileAndAWarningIsAnError) {
    auto& registry = ServiceRegistry::shared();
    registry.resetForTesting();
    registry.install<AppEnvironmentKey>(std::make_shared<TestAppEnvironment>());
    // A token of this run, so lines of earlier runs in the same folder do not count.
    const std::string token = std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());

    ExtensionLogger repository("repository"), enumerator("enumerator");
    repository.warning("warned " + token);
    enumerator.error("failed " + token);
    enumerator.debug("detail " + token);
    ASSERT_TRUE(ExtensionLogger::sharedFileLogger().flush());

    auto folder = FileLogger::defaultLogFolder();
    ASSERT_TRUE(folder);
    std::string lines;
    for (const auto& entry : fs::recursive_directory_iterator(*folder)) {
        if (!entry.path().string().ends_with("-extension.log")) continue;
        std::ifstream in(entry.path());
        lines += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(lines.find(" E [repository] warned " + token + "\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" E [enumerator] failed " + token + "\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" D [enumerator] detail " + token + "\n"), std::string::npos) << lines;
    registry.resetForTesting();
}

}  // namespace
}  // namespace tessel::testing
