// The extension's process, started for real: the start-up installs the edition record before
// anything reads the registry, so everything built once from it (log folder, App Group of the
// store and of the shared defaults) belongs to the edition, never to the placeholder record.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Environments/ResolveAppEnvironment.h"
#include "TemporaryFolder.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points XDG folders at the test's own and restores them afterwards.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::map<std::string, std::string> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> filesUnder(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file() && it->path().string().ends_with(suffix)) found.push_back(it->path());
    return found;
}

TEST(ExtensionProcess, StartsWithTheEditionRecordAndStopsOnTerminate) {
    TemporaryFolder folder;
    const fs::path data = folder.path() / "data", state = folder.path() / "state";
    ScopedEnvironment environment({{"XDG_DATA_HOME", data.string()}, {"XDG_STATE_HOME", state.string()}});
    const std::string domain = "com.veltiq.tessel.tests.Startup.p" + std::to_string(getpid());
    const fs::path hostLog = folder.path() / "host.log";

    ChildProcess child(TESSEL_EXTENSION_HOST,
                       {"--domain", domain, "--root", (folder.path() / "replica").string(), "--no-sync",
                        "--log", hostLog.string()});
    ASSERT_EQ(child.readLine(60s), "ready");
    // Start-up told the host that "server unreachable" is resolved; nothing else of the pause.
    const std::string hostCalls = contents(hostLog);
    EXPECT_NE(hostCalls.find("host: signalErrorResolved NSFileProviderErrorDomain -1004\n"),
              std::string::npos)
        << hostCalls;
    child.sendSignal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);

    const auto record = processAppEnvironment();
    // The extension's own daily file, in the edition's log folder, from start to stop.
    auto logs = filesUnder(state / record->appName() / "lumora-extension" / "Logs", "-extension.log");
    ASSERT_EQ(logs.size(), 1u);
    const std::string lines = contents(logs.front());
    const auto start = lines.find(" I [extension] start the extension: version ");
    const auto stop = lines.find(" I [extension] stop the extension\n");
    EXPECT_NE(start, std::string::npos) << lines;
    EXPECT_NE(stop, std::string::npos) << lines;
    EXPECT_LT(start, stop);
    // Nothing was built from the placeholder record (it would have used the name "Dummy" and an
    // empty App Group).
    EXPECT_FALSE(fs::exists(state / "Dummy"));
    for (const auto& entry : fs::directory_iterator(data)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == record->userDefaultsAppGroupIdentifier() || name == record->appName()) << name;
    }
    // The domain's temporary folder was made at start.
    EXPECT_TRUE(fs::is_directory(data / record->appName() / "FileProvider" / domain / "tmp"));
}

}  // namespace
}  // namespace tessel::testing
