/*
 * Tests launch at startup on two levels. The first tests put a mock behind LoginItemsService to
 * check which status counts as enabled and which errors reach the caller. The later ones mostly
 * use the real AutostartAppService, which keeps a desktop entry file in a temporary folder, and
 * compare that file with what the service reports. The two layers meet in the service registry,
 * where the service looks up its app service on each use, so the tests reset the registry before
 * and after they run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include "DI/ServiceRegistry.h"
#include "Foundation/Error.h"
#include "LoginItems/AutostartAppService.h"
#include "Managers/LoginItemsService.h"
#include "TemporaryFolder.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
namespace loginitems = platform::loginitems;
using loginitems::AutostartAppService;
using loginitems::Status;
using platform::foundation::Error;

// Records calls and throws whatever error the test has set. Registering or unregistering never
// changes currentStatus; a test that needs another status sets it itself.
class AppServiceMock final : public loginitems::AppService {
public:
    Status status() const override { return currentStatus; }
    void registerService() override {
        // Counted before the throw, so failed attempts are included.
        registerCalls++;
        if (registerError) throw *registerError;
    }
    void unregisterService() override {
        unregisterCalls++;
        if (unregisterError) throw *unregisterError;
    }
    void openSystemSettingsLoginItems() override { settingsOpened++; }

    Status currentStatus = Status::notRegistered;
    std::optional<Error> registerError, unregisterError;
    int registerCalls = 0, unregisterCalls = 0, settingsOpened = 0;
};

// Builds an error in the login items domain. The checks compare domain and code only, so the
// message is arbitrary.
Error loginItemError(std::int64_t code) {
    return Error(loginitems::kLoginItemsErrorDomain, code, "failed");
}

class LoginItemsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        ServiceRegistry::shared().install<SMAppServiceKey>(mock);
    }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    std::shared_ptr<AppServiceMock> mock = std::make_shared<AppServiceMock>();
    LoginItemsService service;
};

TEST_F(LoginItemsServiceTest, EnabledOnlyForTheEnabledStatus) {
    const std::pair<Status, bool> cases[] = {{Status::notRegistered, false},
                                             {Status::enabled, true},
                                             {Status::requiresApproval, false},
                                             {Status::notFound, false}};
    for (auto [status, enabled] : cases) {
        SCOPED_TRACE(static_cast<int>(status));
        mock->currentStatus = status;
        EXPECT_EQ(service.isEnabled(), enabled);
    }
}

TEST_F(LoginItemsServiceTest, AnItemAwaitingApprovalOpensTheSettingsInstead) {
    mock->currentStatus = Status::requiresApproval;
    EXPECT_NO_THROW(service.enableLaunchAtStartup());
    EXPECT_EQ(mock->settingsOpened, 1);
    // Registration must not even be attempted: while approval is pending, opening the settings
    // replaces it.
    EXPECT_EQ(mock->registerCalls, 0);
}

// A code is harmless in one direction only: "already registered" when enabling, "job not found"
// when disabling. The domain counts too, since the same number in the POSIX domain is a different
// error and has to be passed on.
TEST_F(LoginItemsServiceTest, OnlyTheHarmlessCodesAreSwallowed) {
    struct Case {
        const char* name;
        bool enable;
        Error error;
        bool passedOn;
    };
    const Case cases[] = {
        {"enable, already registered", true, loginItemError(loginitems::kErrorAlreadyRegistered), false},
        {"enable, not registered code", true, loginItemError(loginitems::kErrorJobNotFound), true},
        {"enable, same code in another domain", true,
         Error(platform::foundation::kPosixErrorDomain, loginitems::kErrorAlreadyRegistered, "ENOMEM"), true},
        {"disable, not registered", false, loginItemError(loginitems::kErrorJobNotFound), false},
        {"disable, already registered code", false, loginItemError(loginitems::kErrorAlreadyRegistered),
         true},
        {"disable, I/O failure", false, Error(platform::foundation::kPosixErrorDomain, EACCES, "denied"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both errors are set because the case decides which of the two calls is made. The mock's
        // status stays notRegistered, so enabling goes to registration and not to the settings.
        mock->registerError = c.error;
        mock->unregisterError = c.error;
        auto call = [&] { c.enable ? service.enableLaunchAtStartup() : service.disableLaunchAtStartup(); };
        if (c.passedOn) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const Error& error) {
                // The caller must receive the original error, not one wrapped or translated into
                // another domain.
                EXPECT_EQ(error.domain(), c.error.domain());
                EXPECT_EQ(error.code(), c.error.code());
            }
        } else {
            EXPECT_NO_THROW(call());
        }
    }
}

TEST(LoginItemsServiceRegistryTest, OneSharedServiceWhoseAppServiceIsResolvedOnEachUse) {
    ServiceRegistry::shared().resetForTesting();
    auto service = ServiceRegistry::shared().get<LoginItemsService>();
    EXPECT_EQ(service, ServiceRegistry::shared().get<LoginItemsService>());
    // Installed after the service was built: the field still finds it, since it looks it up.
    auto mock = std::make_shared<AppServiceMock>();
    mock->currentStatus = Status::enabled;
    ServiceRegistry::shared().install<SMAppServiceKey>(mock);
    EXPECT_TRUE(service->isEnabled());
    ServiceRegistry::shared().resetForTesting();
}

// The real autostart entry, in a folder of the test's own.
class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceRegistry::shared().resetForTesting(); }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    // Describes the entry under test. Neither "config" nor "autostart" exists at first, so
    // enabling has to create both. The first value is the identifier that the file is named after,
    // with ".desktop" added.
    AutostartAppService::Entry entry(fs::path executable = "/opt/lumora/bin/lumora") const {
        return {"com.veltiq.lumora.mac", "Lumora", std::move(executable),
                folder.path() / "config" / "autostart"};
    }
    std::vector<std::string> filesInFolder() const {
        std::vector<std::string> names;
        // Iterating throws if the folder is missing, so call this only once an entry has been
        // written.
        for (auto& f : fs::directory_iterator(entry().folder)) names.push_back(f.path().filename());
        return names;
    }

    testing::TemporaryFolder folder;
};

// A missing file gives an empty string instead of an error, so it shows up as a text mismatch in
// the caller.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(AutostartTest, EnableStatusDisableRoundTrip) {
    ServiceRegistry::shared().install<SMAppServiceKey>(
        std::make_shared<AutostartAppService>([this] { return entry(); }));
    LoginItemsService service;
    fs::path path = entry().folder / "com.veltiq.lumora.mac.desktop";

    EXPECT_FALSE(service.isEnabled());
    service.enableLaunchAtStartup();  // creates the missing autostart folder
    EXPECT_TRUE(service.isEnabled());
    EXPECT_EQ(readFile(path),
              "[Desktop Entry]\nType=Application\nName=Lumora\nExec=/opt/lumora/bin/lumora\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Checked apart from the text, because a file readable by its owner alone would still pass the
    // comparison above.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(filesInFolder(), std::vector<std::string>{"com.veltiq.lumora.mac.desktop"});  // no temp left

    // The layer below reports "already registered" here and the service swallows it, leaving the
    // entry in place.
    EXPECT_NO_THROW(service.enableLaunchAtStartup());  // already there: harmless
    EXPECT_TRUE(service.isEnabled());

    service.disableLaunchAtStartup();
    EXPECT_FALSE(service.isEnabled());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NO_THROW(service.disableLaunchAtStartup());  // never there: harmless
}

// Calls the layer directly, since LoginItemsService would swallow both of these codes. The order
// matters: unregistering comes first, while no entry exists, and the second registration fails
// because of the first.
TEST_F(AutostartTest, TheLayerReportsTheLoginItemCodes) {
    AutostartAppService service([this] { return entry(); });
    try {
        service.unregisterService();
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(loginitems::kLoginItemsErrorDomain, loginitems::kErrorJobNotFound));
    }
    service.registerService();
    try {
        service.registerService();
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(loginitems::kLoginItemsErrorDomain, loginitems::kErrorAlreadyRegistered));
    }
}

TEST_F(AutostartTest, AnUnwritableFolderIsAnErrorNotSuccess) {
    fs::create_directories(folder.path() / "config");
    // Occupying the folder's path with a regular file makes the failure independent of the user;
    // permission bits would not stop root. The parent folder has to exist for this write to
    // succeed.
    std::ofstream(entry().folder) << "a file where the folder should be";
    ServiceRegistry::shared().install<SMAppServiceKey>(
        std::make_shared<AutostartAppService>([this] { return entry(); }));
    LoginItemsService service;
    EXPECT_THROW(service.enableLaunchAtStartup(), Error);
    // The failed attempt must leave the status as disabled, and asking for it must not throw.
    EXPECT_FALSE(service.isEnabled());
}

TEST_F(AutostartTest, ExecValuesAreQuotedForTheDesktopEntryFormat) {
    struct Case {
        const char* name;
        const char* executable;
        const char* exec;
    };
    // Two rounds of escaping apply. Inside quotes a backslash is put before a quote, dollar,
    // backtick or backslash, and then every backslash is doubled for the file. A quote thus ends
    // up behind two backslashes, and a single backslash becomes four. A percent sign is doubled
    // because it would otherwise start a field code, but it does not call for quotes.
    const Case cases[] = {
        {"plain path", "/usr/bin/lumora", "/usr/bin/lumora"},
        {"space", "/opt/my apps/lumora", "\"/opt/my apps/lumora\""},
        {"percent doubled", "/opt/100%/lumora", "/opt/100%%/lumora"},
        {"quote, dollar and backtick escaped", "/opt/a\"$`/lumora", "\"/opt/a\\\\\"\\\\$\\\\`/lumora\""},
        {"backslash", "/opt/a\\b/lumora", "\"/opt/a\\\\\\\\b/lumora\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = AutostartAppService::entryText(entry(c.executable));
        // The newlines on both sides force the whole line to match, so extra characters after the
        // value fail too.
        EXPECT_NE(text.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << text;
    }
    // A line break would end the Exec line and let the rest of the path be read as another line of
    // the entry, so it is refused instead of escaped.
    EXPECT_THROW(AutostartAppService::entryText(entry("/opt/a\nb")), Error);
}

TEST_F(AutostartTest, IdentifiersThatWouldLeaveTheFolderAreRefused) {
    // The identifier becomes a file name: a slash would lead to another folder, and a leading dot
    // would make a hidden file.
    for (const char* id : {"", "../evil", "a/b", ".hidden"}) {
        SCOPED_TRACE(id);
        auto e = entry();
        e.id = id;
        AutostartAppService service([e] { return e; });
        EXPECT_THROW(service.registerService(), Error);
    }
    EXPECT_FALSE(fs::exists(folder.path() / "evil.desktop"));
}

TEST_F(AutostartTest, AnEntryTheDesktopSwitchedOffIsNotEnabledAndEnablingRewritesIt) {
    ServiceRegistry::shared().install<SMAppServiceKey>(
        std::make_shared<AutostartAppService>([this] { return entry(); }));
    LoginItemsService service;
    const fs::path path = entry().folder / "com.veltiq.lumora.mac.desktop";
    // The lines that the generated entry also starts with; each case adds its own ending.
    const std::string head = "[Desktop Entry]\nType=Application\nName=Lumora\nExec=/opt/lumora/bin/lumora\n";
    struct Case {
        const char* name;
        std::string text;
        // Used twice below: as the expected status, and to decide whether enabling must leave the
        // file untouched.
        bool enabled;
    };
    // Only keys in the [Desktop Entry] group count, spaces around the equals sign are ignored, and
    // 1 is accepted as true. A Hidden key in another group, or one with a locale suffix, does not
    // switch the entry off.
    const Case cases[] = {
        {"hidden", head + "Hidden=true\n", false},
        {"hidden, spaced and as a number", head + "Hidden = 1\n", false},
        {"switched off by GNOME", head + "X-GNOME-Autostart-enabled=false\n", false},
        {"switched on by GNOME", head + "X-GNOME-Autostart-enabled=true\n", true},
        {"not hidden", head + "Hidden=false\n", true},
        {"hidden in another group", head + "[Desktop Action x]\nHidden=true\n", true},
        {"a localised key is another key", head + "Hidden[fr]=true\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(path.parent_path());
        // Opening the stream truncates the file, so nothing of the previous case remains. The
        // temporary is destroyed at the end of the statement, which flushes the text before the
        // status is read.
        std::ofstream(path) << c.text;
        EXPECT_EQ(service.isEnabled(), c.enabled);
        service.enableLaunchAtStartup();
        EXPECT_TRUE(service.isEnabled());
        // A switched-off entry is written afresh; an enabled one is left as the user has it.
        EXPECT_EQ(readFile(path), c.enabled ? c.text : AutostartAppService::entryText(entry()));
    }
}

// A status query answers false where registering would throw, so callers need no error handling
// around it.
TEST_F(AutostartTest, IsEnabledNeverFails) {
    auto refused = entry();
    refused.id = "../evil";
    struct Case {
        const char* name;
        std::function<AutostartAppService::Entry()> entry;
    };
    const Case cases[] = {
        {"an identifier that would leave the folder", [refused] { return refused; }},
        {"an entry that cannot be resolved",
         []() -> AutostartAppService::Entry {
             // Thrown when the provider is called. That must not happen during construction, which
             // takes place outside the no-throw check below.
             throw Error(platform::foundation::kPosixErrorDomain, EIO, "no");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRegistry::shared().install<SMAppServiceKey>(std::make_shared<AutostartAppService>(c.entry));
        LoginItemsService service;
        // Starts as true so that the final check also fails if the call never assigns a result.
        bool enabled = true;
        EXPECT_NO_THROW(enabled = service.isEnabled());
        EXPECT_FALSE(enabled);
    }
}

TEST_F(AutostartTest, TheLiveItemIsNamedAfterTheEditionUnderXdgConfigHome) {
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer; afterwards `previous` only tells
    // whether the variable was set.
    std::string saved = previous ? previous : "";
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "xdg").c_str(), 1);
    // Nothing was installed after the reset, so the registry supplies its own app service, which
    // takes the folder from the environment.
    ServiceRegistry::shared().get<LoginItemsService>()->enableLaunchAtStartup();
    // No edition installed: the placeholder record names the entry.
    fs::path path = folder.path() / "xdg" / "autostart" / "com.dummy.app.desktop";
    // These checks carry on after a failure, so the environment is still restored below; an ASSERT
    // would return first.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_NE(readFile(path).find("Name=Dummy\n"), std::string::npos);
    EXPECT_TRUE(ServiceRegistry::shared().get<LoginItemsService>()->isEnabled());
    // Unset and empty are different states, so a variable that was absent is removed, not set to
    // an empty string.
    if (previous)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tessel
