// The application pointed at the local fake service, as the demo points it (the development
// setting of the service host): "Check for updates" reads the fake's update feed and answers that
// the application is up to date, or offers the newer release the fake is told to offer, with a
// download page the fake serves; the web home and the partner's support page (the "website" and
// "Send feedback" rows) are pages of the fake too.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "Environments/DevelopmentSettings.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FakeService.h"
#include "Feature/Update/AppUpdaterImpl.h"
#include "LumoraTestSupport.h"
#include "Update/HttpFeedFetcher.h"
#include "Update/StandardUpdater.h"

namespace tessel {
namespace {

namespace update = platform::update;
using nlohmann::json;

// The user's side of a check: what the updater shows, handed over from its network thread.
class Outcome final : public update::UserDriver {
public:
    bool offerUpdate(const update::ReleaseVersion&, const update::AppcastItem& item) override {
        record("offered " + item.version.text() + " " + item.link);
        return false;
    }
    void showNoUpdateFound(const update::ReleaseVersion& current) override {
        record("up to date " + current.text());
    }
    void showUpdaterError(const platform::foundation::Error& error) override {
        record("error " + error.description());
    }
    bool openDownloadPage(const std::string&) override { return false; }

    std::string next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !shown_.empty(); }))
            return "nothing shown";
        auto said = shown_.front();
        shown_.erase(shown_.begin());
        return said;
    }

private:
    void record(std::string said) {
        std::lock_guard lock(mutex_);
        shown_.push_back(std::move(said));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> shown_;
};

struct Page {
    int status = 0;
    std::string type;
};

Page fetch(const test::FakeService& fake, const std::string& url) {
    EXPECT_EQ(url.rfind(fake.origin() + "/", 0), 0u) << url << " is not a page of the fake";
    httplib::SSLClient client(fake.host(), fake.port());
    client.set_ca_cert_path(fake.caPath().c_str());
    client.enable_server_certificate_verification(true);
    auto result = client.Get(url.substr(fake.origin().size()));
    if (!result) return {};
    return {result->status, result->get_header_value("Content-Type")};
}

class DemoServiceTest : public testing::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        DevelopmentSettings settings;
        settings.serviceHost = fake.host() + ":" + std::to_string(fake.port());
        settings.caFile = fake.caPath();
        record = applyDevelopmentSettings(
            resolveAppEnvironment(AppEnvironmentType::production, AppTarget::lumora), settings);
        ServiceRegistry::shared().install<AppEnvironmentKey>(record);
    }

    // The application's updater with the real feed reader, its answers shown to `outcome`.
    std::unique_ptr<AppUpdaterImpl> updater() {
        return std::make_unique<AppUpdaterImpl>([this](update::UpdaterDelegate& delegate) {
            struct Settings final : update::UpdaterSettings {
                std::optional<bool> automaticallyChecksForUpdates() const override { return false; }
                void setAutomaticallyChecksForUpdates(bool) override {}
                std::optional<std::chrono::system_clock::time_point> lastCheckTime() const override {
                    return std::nullopt;
                }
                void setLastCheckTime(std::chrono::system_clock::time_point) override {}
            };
            struct Timer final : update::CheckTimer {
                void schedule(std::chrono::milliseconds, std::function<void()>) override {}
                void cancel() override {}
            };
            update::StandardUpdater::Environment environment;
            environment.currentVersion = AppUpdaterImpl::applicationVersion();
            environment.settings = std::make_shared<Settings>();
            environment.fetcher = std::make_shared<update::HttpFeedFetcher>(fake.caPath());
            environment.userDriver = outcome;
            environment.timer = std::make_shared<Timer>();
            environment.mainQueue = [](std::function<void()> work) { work(); };
            return update::StandardUpdater::make(delegate, std::move(environment));
        });
    }

    test::FakeService fake;
    std::shared_ptr<AppEnvironment> record;
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
};

TEST_F(DemoServiceTest, TheUpdateCheckAnswersUpToDateOrOffersTheReleaseTheFakeIsToldToOffer) {
    auto checker = updater();
    EXPECT_EQ(checker->feedURLString().rfind(fake.baseUrl() + "/", 0), 0u);
    checker->checkForUpdates();
    EXPECT_EQ(outcome->next(), std::string("up to date ") + AppUpdaterImpl::applicationVersion());

    fake.adminPost("/__admin/settings", {{"updateVersion", "99.1.0"}});
    checker->checkForUpdates();
    EXPECT_EQ(outcome->next(), "offered 99.1.0 " + fake.origin() + "/download");
    const auto download = fetch(fake, fake.origin() + "/download");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.type.rfind("text/html", 0), 0u);

    fake.adminPost("/__admin/settings", {{"updateVersion", nullptr}});
    checker->checkForUpdates();
    EXPECT_EQ(outcome->next(), std::string("up to date ") + AppUpdaterImpl::applicationVersion());

    // The feed is XML the fake writes: only dotted numbers are taken.
    for (const char* wrong : {"2.0<item>", "beta", ".2", "2.", "2..1"}) {
        SCOPED_TRACE(wrong);
        EXPECT_THROW(fake.adminPost("/__admin/settings", {{"updateVersion", wrong}}), std::runtime_error);
    }
    EXPECT_EQ(fake.adminGet("/__admin/state")["updateVersion"], "");
}

TEST_F(DemoServiceTest, TheWebsiteAndFeedbackRowsOpenPagesOfTheFake) {
    for (const auto& url : {record->webHomeURL(), fake.origin() + "/upgrade"}) {
        SCOPED_TRACE(url);
        const auto page = fetch(fake, url);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.type.rfind("text/html", 0), 0u);
    }
    // The partner document names the fake's own support and upgrade pages.
    httplib::SSLClient client(fake.host(), fake.port());
    client.set_ca_cert_path(fake.caPath().c_str());
    client.enable_server_certificate_verification(true);
    auto answer = client.Get(fake.baseUrl().substr(fake.origin().size()) + "/partner/properties",
                             {{"Authorization", "Bearer " + fake.accessToken()}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const auto urls = json::parse(answer->body).at("config").at("urls");
    for (const char* row : {"support", "upgrade"}) {
        SCOPED_TRACE(row);
        const auto page = fetch(fake, urls.at(row).at("fr").get<std::string>());
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.type.rfind("text/html", 0), 0u);
    }
}

}  // namespace
}  // namespace tessel
