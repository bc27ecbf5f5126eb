// The application as the user starts it: the real `lumora` in a throw-away session (its own
// home, private session bus with a keyring, the local fake service) on an X display, looked at
// from outside: which windows it shows, what a second start does, how it ends.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "DI/ServiceRegistry.h"
#include "Environments/ResolveAppEnvironment.h"
#include "HostEndToEnd.h"
#include "XDisplay.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HostEndToEnd;
using testing::XDisplay;

constexpr std::uint16_t kControl = 4;
constexpr std::uint32_t kKeyQ = 'q';
constexpr std::uint32_t kKeyTab = 0xff09;
constexpr std::uint32_t kKeyReturn = 0xff0d;

// The user's files on the service, through its REST API as any client sees them.
class ServiceFiles {
public:
    explicit ServiceFiles(test::FakeService& fake) : fake_(fake), client_(fake.origin()) {
        client_.set_ca_cert_path(fake.caPath().c_str());
        client_.set_bearer_token_auth(fake.accessToken());
        auto config = client_.Get(path("/config"));
        if (!config || config->status != 200) throw std::runtime_error("no configuration from the fake");
        root_ = nlohmann::json::parse(config->body).at("rootItemId").get<std::int64_t>();
    }

    void put(const std::string& name, const std::string& contents) {
        httplib::Headers headers{{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
        auto answer = client_.Post(path("/item/" + std::to_string(root_) + "/file"), headers, contents,
                                   "application/octet-stream");
        if (!answer || answer->status / 100 != 2) throw std::runtime_error("the fake refused " + name);
    }

    std::vector<std::string> names() {
        std::vector<std::string> found;
        auto answer = client_.Get(path("/item/" + std::to_string(root_) + "/children"));
        if (!answer || answer->status != 200) return found;
        const auto page = nlohmann::json::parse(answer->body);
        const auto& items = page.is_array() ? page : page.value("items", nlohmann::json::array());
        for (const auto& item : items) found.push_back(item.value("name", ""));
        return found;
    }

private:
    std::string path(const std::string& route) const {
        return fake_.baseUrl().substr(fake_.origin().size()) + route;
    }

    test::FakeService& fake_;
    httplib::Client client_;
    std::int64_t root_ = 0;
};

// Waits for the child to end (on its process descriptor, not by polling); its exit status, or
// none at the deadline.
std::optional<int> waitForExit(ChildProcess& child, std::chrono::milliseconds timeout) {
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0));
    if (descriptor < 0) return std::nullopt;
    pollfd p{descriptor, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    close(descriptor);
    if (ready <= 0) return std::nullopt;
    return child.wait();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LumoraAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        screenshots_ = fs::path(TESSEL_SCREENSHOTS_FOLDER) / info->name();
        fs::remove_all(screenshots_);
        fs::create_directories(screenshots_);
    }

    std::string environmentValue(const std::string& name) const {
        for (const auto& entry : session.environment())
            if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
        return {};
    }

    std::unique_ptr<ChildProcess> startLumora(const std::string& errorName = "lumora.err") {
        errorFiles_.push_back(screenshots_ / errorName);
        return session.start(HostEndToEnd::executable("lumora"), {}, errorFiles_.back());
    }

    std::string errors() const {
        std::string text;
        for (const auto& file : errorFiles_) text += file.filename().string() + ":\n" + readFile(file);
        return text + session.busErrors();
    }

    // Everything the application logged to its daily files so far.
    std::string applicationLog() const {
        std::string text;
        const fs::path folder = fs::path(environmentValue("XDG_STATE_HOME")) / edition->appName() / "lumora";
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
             it.increment(error))
            if (it->is_regular_file() && it->path().extension() == ".log") text += readFile(it->path());
        return text;
    }

    // Saves the window once it is drawn (a window just mapped is one flat colour until its first
    // paint).
    void screenshot(const std::string& name, const XDisplay::Window& window) {
        QImage image;
        display.waitUntil(
            [&] {
                image = display.grab(window);
                return !flat(image);
            },
            10s, 100ms);
        image.save(QString::fromStdString((screenshots_ / (name + ".png")).string()));
    }

    static bool flat(const QImage& image) {
        if (image.isNull()) return true;
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                if (image.pixel(x, y) != first) return false;
        return true;
    }

    std::shared_ptr<AppEnvironment> edition = processAppEnvironment();
    HostEndToEnd session;
    XDisplay display;
    fs::path screenshots_;
    std::vector<fs::path> errorFiles_;
};

TEST_F(LumoraAppTest, AFirstRunOpensTheOnboardingASecondStartHandsOverAndQuitEnds) {
    auto lumora = startLumora();
    ASSERT_TRUE(display.waitUntil([&] { return display.windowsTitled(edition->appName()).size() == 1; }))
        << errors();
    screenshot("onboarding", display.windowsTitled(edition->appName()).front());
    ASSERT_TRUE(session.waitForBusName(edition->appIdentifier())) << errors();
    EXPECT_EQ(session.busNameOwner(edition->appIdentifier()), lumora->pid());

    // The second start leaves at once and successfully; the first keeps its one onboarding
    // window and its bus name.
    auto second = startLumora("second.err");
    EXPECT_EQ(waitForExit(*second, 60s), 0) << errors();
    EXPECT_EQ(session.busNameOwner(edition->appIdentifier()), lumora->pid());
    EXPECT_EQ(display.windowsTitled(edition->appName()).size(), 1u);

    // Closing the window leaves the application running; another start then finds no window to
    // bring forward and opens the menu, where Ctrl+Q quits.
    display.closeWindow(display.windowsTitled(edition->appName()).front().id);
    ASSERT_TRUE(display.waitUntil([&] { return display.windows().empty(); })) << errors();
    auto third = startLumora("third.err");
    EXPECT_EQ(waitForExit(*third, 60s), 0) << errors();
    ASSERT_TRUE(display.waitUntil([&] { return display.windows().size() == 1; })) << errors();
    EXPECT_EQ(session.busNameOwner(edition->appIdentifier()), lumora->pid());
    const auto menu = display.windows().front();
    screenshot("menu", menu);
    display.sendKey(menu.id, kKeyQ, kControl);
    EXPECT_EQ(waitForExit(*lumora, 60s), 0) << errors();
}

TEST_F(LumoraAppTest, ASignedInRegisteredOnboardedUserGetsNoWindow) {
    const auto signIn = session.signIn();
    ASSERT_EQ(signIn.status, 0) << signIn.errors;
    auto probe = session.start(HostEndToEnd::executable("tessel-session-probe"), {"--finish-onboarding"});
    const auto state = probe->readAll();
    ASSERT_EQ(probe->wait(), 0);
    ASSERT_NE(state.find("domain-registered yes"), std::string::npos) << state;

    auto lumora = startLumora();
    ASSERT_TRUE(display.waitUntil([&] {
        return applicationLog().find("shouldShowOnboarding: false") != std::string::npos;
    })) << applicationLog()
        << errors();
    const auto shown = display.windows();
    EXPECT_TRUE(shown.empty()) << "a window is open: " << (shown.empty() ? "" : shown.front().title);
    display.grabScreen().save(QString::fromStdString((screenshots_ / "no-window.png").string()));
    EXPECT_FALSE(waitForExit(*lumora, 0ms).has_value()) << "the application keeps running";
}

// A new user's whole road: the onboarding, the sign-in on the service's consent page in the
// application's web view, the folder filling with the service's files, a file of the user's own
// going up and showing in the transfer window. Screenshots of each step land in the build folder.
TEST_F(LumoraAppTest, ANewUserSignsInAndTheFolderFollowsTheService) {
    ServiceFiles service(session.fake());
    service.put("Hello.txt", "hello from the service\n");

    auto lumora = startLumora();
    ASSERT_TRUE(display.waitUntil([&] { return display.windowsTitled(edition->appName()).size() == 1; }))
        << errors();
    const auto onboarding = display.windowsTitled(edition->appName()).front();
    screenshot("1-onboarding", onboarding);

    // "Skip Tour" (left of "Continue" in the bottom bar of the 720 x 480 window) ends the
    // onboarding, which starts the web sign-in.
    display.click(onboarding, 578, 455);
    ASSERT_TRUE(display.waitUntil([&] {
        auto windows = display.windows();
        return std::none_of(windows.begin(), windows.end(),
                            [&](const auto& w) { return w.id == onboarding.id; });
    })) << errors();
    ASSERT_TRUE(display.waitUntil([&] { return display.windowsTitled(edition->appName()).size() == 1; }))
        << errors();
    const auto signIn = display.windowsTitled(edition->appName()).front();
    // Keys sent before the page is drawn are lost (a loaded machine takes seconds to load it). The
    // form is dark text on a light page; a window not drawn yet is all dark, a blank view all light.
    // The line above the page that shows its address is left out: its text is drawn before the
    // page is.
    constexpr int kAddressLineHeight = 40;
    ASSERT_TRUE(display.waitUntil([&] {
        const QImage page = display.grab(signIn);
        long dark = 0, light = 0;
        for (int y = kAddressLineHeight; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x) (qGray(page.pixel(x, y)) < 100 ? dark : light) += 1;
        return dark > 100 && light > 2 * dark;
    })) << errors();
    screenshot("2-consent-page", signIn);

    // The consent page: e-mail, password, Return submits.
    display.sendKey(signIn.id, kKeyTab);
    display.typeText(signIn.id, test::FakeService::kEmail);
    display.sendKey(signIn.id, kKeyTab);
    display.typeText(signIn.id, test::FakeService::kPassword);
    screenshot("3-consent-filled", signIn);
    display.sendKey(signIn.id, kKeyReturn);

    const fs::path folder =
        session.home() / "CloudStorage" / (edition->appName() + "-" + test::FakeService::kEmail);
    ASSERT_TRUE(display.waitUntil([&] { return fs::is_regular_file(folder / "Hello.txt"); }, 120s))
        << errors() << applicationLog();
    EXPECT_EQ(readFile(folder / "Hello.txt"), "hello from the service\n");
    display.grabScreen().save(QString::fromStdString((screenshots_ / "4-signed-in.png").string()));

    {
        std::ofstream out(folder / "From the disk.txt");
        out << "written in the folder\n";
    }

    ASSERT_TRUE(display.waitUntil(
        [&] {
            auto names = service.names();
            return std::find(names.begin(), names.end(), "From the disk.txt") != names.end();
        },
        120s))
        << errors();
    // The transfer window lists what the sync extension recorded in the shared store.
    const fs::path store =
        session.dataHome() / edition->userDefaultsAppGroupIdentifier() / "Extension.sqlite";
    ASSERT_TRUE(display.waitUntil([&] {
        try {
            SQLite::Database database(store.string(), SQLite::OPEN_READONLY);
            SQLite::Statement query(database, "SELECT count(*) FROM OperationHistory WHERE name = ?");
            query.bind(1, "From the disk.txt");
            return query.executeStep() && query.getColumn(0).getInt() > 0;
        } catch (const std::exception&) {
            return false;
        }
    }));
    // The menu (a second start opens it while no window is open), then its "Notification Center"
    // row (the last before the divider of the 260 x 326 panel), the transfer window.
    auto second = startLumora("second.err");
    EXPECT_EQ(waitForExit(*second, 60s), 0) << errors();
    ASSERT_TRUE(display.waitUntil([&] { return display.windows().size() == 1; })) << errors();
    const auto menu = display.windows().front();
    screenshot("5-menu", menu);
    display.click(menu, 75, 276);
    // The window system shows the application's name after the window's own title.
    const auto transferWindow = [&] {
        for (const auto& window : display.windows())
            if (window.title.starts_with("Notification Center")) return std::optional(window);
        return std::optional<XDisplay::Window>();
    };
    ASSERT_TRUE(display.waitUntil([&] { return transferWindow().has_value(); })) << errors();
    screenshot("6-transfer-window", *transferWindow());
}

// Unlinking from the settings' Account tab signs the user out, removes the domain and ends the
// application.
TEST_F(LumoraAppTest, UnlinkingThisComputerEndsTheApplication) {
    const auto signIn = session.signIn();
    ASSERT_EQ(signIn.status, 0) << signIn.errors;
    auto probe = session.start(HostEndToEnd::executable("tessel-session-probe"), {"--finish-onboarding"});
    probe->readAll();
    ASSERT_EQ(probe->wait(), 0);

    auto lumora = startLumora();
    ASSERT_TRUE(display.waitUntil([&] {
        return applicationLog().find("shouldShowOnboarding: false") != std::string::npos;
    })) << errors();
    // A second start opens the menu; its "Preferences..." row opens the settings.
    auto second = startLumora("second.err");
    EXPECT_EQ(waitForExit(*second, 60s), 0) << errors();
    ASSERT_TRUE(display.waitUntil([&] { return display.windows().size() == 1; })) << errors();
    const auto menu = display.windows().front();
    screenshot("1-menu", menu);
    display.click(menu, 60, 219);
    ASSERT_TRUE(display.waitUntil([&] {
        auto windows = display.windows();
        return windows.size() == 1 && windows.front().id != menu.id;
    })) << errors();
    const auto settings = display.windows().front();
    EXPECT_EQ(settings.title, "Preferences \u2014 " + edition->appName()) << "no ellipsis in a window title";
    screenshot("2-settings", settings);
    // The "Account" tab, right of "Preferences" at the top of the 480 x 256 window.
    const QImage preferences = display.grab(settings);
    display.click(settings, 165, 14);
    ASSERT_TRUE(display.waitUntil([&] { return display.grab(settings) != preferences; }, 10s, 100ms));
    screenshot("3-account", settings);
    // "Unlink this computer", then the confirmation.
    display.click(settings, 239, 144);
    ASSERT_TRUE(display.waitUntil([&] { return display.windows().size() == 2; })) << errors();
    XDisplay::Window confirmation;
    for (const auto& window : display.windows())
        if (window.id != settings.id) confirmation = window;
    screenshot("4-confirmation", confirmation);
    // "Unlink", left of "Cancel" at the bottom of the 360 x 128 confirmation.
    display.click(confirmation, 216, 104);
    EXPECT_EQ(waitForExit(*lumora, 60s), 0) << errors() << applicationLog();

    auto after = session.start(HostEndToEnd::executable("tessel-session-probe"), {});
    const auto state = after->readAll();
    ASSERT_EQ(after->wait(), 0);
    EXPECT_EQ(state.find("signed-in yes"), std::string::npos) << state;
    EXPECT_NE(state.find("domain-registered no"), std::string::npos) << state;
}

}  // namespace
}  // namespace tessel
