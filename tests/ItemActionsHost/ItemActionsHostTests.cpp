// The sign-in sheet against the real domain host: the service refuses the domain's token, the host
// pauses and starts its sheet, which the user closes unanswered. The sheet started again (here in
// the test's process, so the test can drive the consent page as a user would) signs in; the host
// hears on its bus name that the error is resolved and syncing resumes: a file added on the
// service meanwhile reaches the replica folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <QtCore/QFileSystemWatcher>
#include <QtWidgets/QPushButton>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Auth/TokenManager.h"
#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Domain/Item/NotificationNames.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FileProvider/ActionSheetInstance.h"
#include "FileProvider/DBusDomainHosts.h"
#include "FileProvider/ItemIdentifier.h"
#include "FileProvider/LocalDomainManager.h"
#include "HostEndToEnd.h"
#include "Managers/ApplicationKey.h"
#include "QtEventWait.h"
#include "Service/FileProviderServiceDependencies.h"
#include "TesselActionExtension/ItemActionsProgram.h"
#include "TesselAuth/UiServiceKeys.h"
#include "TesselAuth/WebAuthenticationSessionImpl.h"
#include "Ui/QtApplication.h"
#include "UiDoubles.h"
#include "WebPageDriver.h"

extern char** environ;

namespace tessel {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using testing::HostEndToEnd;
using testing::processEventsUntil;
using namespace std::chrono_literals;

// Records the announcements instead of sending them: the host also resumes when it hears of a
// sign-in, and this test is about the resolution call alone.
class RecordingCenter final : public platform::ipc::NotificationCenter {
public:
    void post(const std::string& name) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(name);
    }
    ObserverId addObserver(const std::string&, Observer) override { return 0; }
    void removeObserver(ObserverId) override {}
    std::vector<std::string> posted() {
        std::lock_guard lock(mutex_);
        return posted_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> posted_;
};

// This process becomes a program of the session: its bus, keyring, home and development settings
// (read once per process, so before anything reads them).
void joinSession(const HostEndToEnd& session) {
    std::vector<std::string> outer;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto name = text.substr(0, text.find('='));
        if (name.starts_with("DBUS_") || name.starts_with("GNOME_KEYRING") || name == "SSH_AUTH_SOCK" ||
            name.starts_with("TESSEL_"))
            outer.push_back(name);
    }
    for (const auto& name : outer) unsetenv(name.c_str());
    for (const auto& variable : session.environment()) {
        auto equals = variable.find('=');
        setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
}

// Waits on the file system's notifications until `condition` holds for something in `folder`.
bool waitInFolder(const fs::path& folder, const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = 40s) {
    QFileSystemWatcher watcher;
    fs::create_directories(folder);
    watcher.addPath(QString::fromStdString(folder.string()));
    return processEventsUntil(
        [&] {
            // Files are watched too: one may be created empty and written afterwards.
            for (const auto& entry : fs::directory_iterator(folder)) {
                const auto path = QString::fromStdString(entry.path().string());
                if (!watcher.files().contains(path)) watcher.addPath(path);
            }
            return condition();
        },
        timeout);
}

// What the service answered, for failure messages.
std::string answered(test::FakeService& fake) {
    std::string out;
    for (const auto& entry : fake.requests())
        out += entry.value("method", "") + " " + entry.value("path", "") + " " +
               std::to_string(entry.value("status", 0)) + "\n";
    return out;
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The programs' log files of the session's home, for failure messages.
std::string logs(const HostEndToEnd& session) {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(session.home()))
        if (entry.path().extension() == ".log")
            out += entry.path().string() + ":\n" + contentsOf(entry.path());
    return out;
}

TEST(ItemActionsHost, SigningInOnTheSheetResumesTheRealHost) {
    HostEndToEnd session;
    joinSession(session);
    // The registry's bus connections go before the session's bus does.
    struct RegistryReset {
        ~RegistryReset() { ServiceRegistry::shared().resetForTesting(); }
    } registryReset;

    auto signedIn = session.signIn();
    ASSERT_EQ(signedIn.status, 0) << signedIn.errors;
    ASSERT_TRUE(session.waitForBusName(signedIn.domain)) << session.busErrors();

    auto& registry = ServiceRegistry::shared();
    registry.resetForTesting();
    installAppEnvironment();
    registry.install<ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
    auto errors = std::make_shared<testing::ErrorPresenterMock>();
    registry.install<ErrorPresenterKey>(errors);
    auto center = std::make_shared<RecordingCenter>();
    registry.install<DistributedNotificationCenterKey>(center);
    auto webSession = std::make_shared<WebAuthenticationSessionImpl>();
    registry.install<CustomWebAuthenticationSessionKey>(webSession);
    const auto edition = registry.get<AppEnvironmentKey>();
    registry.install<FileProviderDomainManagerKey>(
        std::make_shared<fp::LocalDomainManager>(fp::LocalDomainManager::Configuration{
            session.dataHome() / edition->userDefaultsAppGroupIdentifier(), session.home() / "CloudStorage",
            edition->appName(),
            std::make_shared<fp::DBusDomainHosts>(
                fp::DBusDomainHosts::Configuration{session.dataHome() / "dbus-1" / "services",
                                                   HostEndToEnd::executable("lumora-extension"),
                                                   {}})}));

    // A file arrives from elsewhere, and the service now refuses the domain's token where the
    // host cannot pass over the refusal: the download. (A refused change feed only reads as "no
    // changes".)
    session.fake().addFault({{"method", "GET"}, {"path", "/item/[0-9]+$"}, {"status", 403}, {"times", -1}});
    session.fake().uploadFile("added while paused.txt", "after the sign-in");
    const auto added = signedIn.folder / "added while paused.txt";
    auto manager = registry.get<FileProviderDomainManagerKey>()->managerForDomain(
        {signedIn.domain, test::FakeService::kEmail});
    ASSERT_TRUE(manager);
    manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier);

    // The host pauses and starts its sheet beside it; here the sheet goes unanswered and ends
    // without signing in: the host stays paused.
    const auto sheetName = fp::ActionSheetInstance::busName(signedIn.domain);
    ASSERT_TRUE(session.waitForBusName(sheetName)) << session.busErrors() << answered(session.fake());
    auto sheetProcess = session.busNameOwner(sheetName);
    ASSERT_TRUE(sheetProcess);
    ::kill(*sheetProcess, SIGKILL);
    ASSERT_TRUE(session.waitForBusNameGone(sheetName));
    session.fake().clearFaults();
    EXPECT_FALSE(fs::exists(added));

    std::optional<int> status;
    ItemActionsProgram program(QStringList{"--domain", QString::fromStdString(signedIn.domain)},
                               [&](int value) { status = value; });
    ASSERT_FALSE(program.start());
    auto* sheet = program.controller()->authenticationView();
    ASSERT_TRUE(sheet);
    sheet->signInButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return webSession->activeSession() != nullptr; }));
    testing::WebPageDriver page(webSession->activeSession()->view());
    ASSERT_EQ(page.waitForLoad(), true);
    ASSERT_TRUE(page.waitForElement("email"));
    page.typeInto("email", QString::fromStdString(test::FakeService::kEmail));
    page.typeInto("password", QString::fromStdString(test::FakeService::kPassword));
    page.click("sign-in");
    ASSERT_TRUE(processEventsUntil([&] { return status.has_value(); }, 120s));
    EXPECT_EQ(status, ProcessActionExtensionContext::kCompleted);
    EXPECT_TRUE(errors->messages.empty()) << errors->messages.front();
    ASSERT_TRUE(processEventsUntil([&] { return !center->posted().empty(); }));
    EXPECT_EQ(center->posted(), std::vector<std::string>{notification::authStatusDidChange()});

    // Only the resolution call can have resumed the host: its own sheet ended without signing in
    // and the announcement above never reached the bus.
    ASSERT_TRUE(waitInFolder(signedIn.folder, [&] { return contentsOf(added) == "after the sign-in"; }))
        << session.busErrors() << answered(session.fake()) << logs(session);
}

}  // namespace
}  // namespace tessel
