#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "CrashReporting/CrashReportFile.h"
#include "CrashReporting/CrashReporter.h"
#include "DI/ServiceRegistry.h"
#include "Foundation/Error.h"
#include "Managers/RemoteLoggerService.h"
#include "Managers/StoredAccountEmailKey.h"
#include "TemporaryFolder.h"
#include "Utils/RemoteLogUtil.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using platform::crashreporting::CrashReporter;
using platform::crashreporting::CrashReportFile;

class FixedKeys final : public RemoteLoggerProjectKeys {
public:
    std::string apiKey() const override { return "AIzaSy-an-api-key-of-the-project-000000"; }
    std::string databaseURL() const override { return "https://project.example.invalid"; }
    std::string appID() const override { return "1:123456789012:linux:0123456789abcdef"; }
    std::string senderID() const override { return "123456789012"; }
    std::string projectID() const override { return "lumora-project"; }
    std::string storageBucket() const override { return "lumora-project.example.invalid"; }
};

class FixedEmail final : public StoredAccountEmail {
public:
    explicit FixedEmail(std::optional<std::string> value) : value_(std::move(value)) {}
    std::optional<std::string> email() const override { return value_; }

private:
    std::optional<std::string> value_;
};

class RemoteLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        ServiceRegistry::shared().install<StoredAccountEmailKey>(std::make_shared<FixedEmail>(std::nullopt));
        const char* previous = std::getenv("XDG_STATE_HOME");
        savedState_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("XDG_STATE_HOME", (temporary.path() / "state").c_str(), 1);
    }
    void TearDown() override {
        CrashReporter::shared().resetForTesting();
        ServiceRegistry::shared().resetForTesting();
        if (savedState_)
            ::setenv("XDG_STATE_HOME", savedState_->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }

    // No edition installed: the placeholder record's name ("Dummy") names the folder.
    fs::path reportsFolder() const { return temporary.path() / "state" / "Dummy" / "CrashReports"; }

    std::vector<CrashReportFile> reports() const {
        std::vector<CrashReportFile> all;
        for (auto& path : CrashReportFile::list(reportsFolder())) {
            auto report = CrashReportFile::read(path);
            EXPECT_TRUE(report) << path;
            if (report) all.push_back(*report);
        }
        return all;
    }

    testing::TemporaryFolder temporary;
    std::shared_ptr<StandardUserDefaults> defaults = std::make_shared<StandardUserDefaults>();

private:
    std::optional<std::string> savedState_;
};

TEST_F(RemoteLoggerTest, ConfigureRegistersTheDefaultBelowStoredValues) {
    EXPECT_FALSE(defaults->object("NSApplicationCrashOnExceptions"));
    RemoteLoggerService(std::make_shared<FixedKeys>(), defaults).configure();
    EXPECT_TRUE(defaults->boolean("NSApplicationCrashOnExceptions"));
    defaults->set("NSApplicationCrashOnExceptions", false);
    EXPECT_FALSE(defaults->boolean("NSApplicationCrashOnExceptions"));  // the user's value wins
    defaults->remove("NSApplicationCrashOnExceptions");
    EXPECT_TRUE(defaults->boolean("NSApplicationCrashOnExceptions"));  // the default was never stored
}

TEST_F(RemoteLoggerTest, ConfigureStartsTheReporterInTheUsersStateFolder) {
    RemoteLoggerService(std::make_shared<FixedKeys>(), defaults).configure();
    EXPECT_TRUE(CrashReporter::shared().isConfigured());
    EXPECT_EQ(CrashReporter::shared().reportsFolder(), reportsFolder());
    EXPECT_TRUE(fs::is_directory(reportsFolder()));
}

TEST_F(RemoteLoggerTest, FailedRequestReportsAreFiledUnderTheStoredAddress) {
    RemoteLoggerService(std::make_shared<FixedKeys>(), defaults).configure();
    struct Case {
        const char* name;
        std::optional<std::string> email;
        const char* operation;
        const char* expectedName;
    };
    const Case cases[] = {
        {"stored address", "jeanne@example.fr", "performJsonRequest",
         "jeanne@example.fr - performJsonRequest"},
        {"no stored account", std::nullopt, "performRequest", "Inconnu - performRequest"},
        {"an empty address", "", "uploadWithStream", "Inconnu - uploadWithStream"},
        {"another performer", "a@b.fr", "performRequestNilResponse", "a@b.fr - performRequestNilResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRegistry::shared().install<StoredAccountEmailKey>(std::make_shared<FixedEmail>(c.email));
        for (auto& path : CrashReportFile::list(reportsFolder())) fs::remove(path);

        RemoteLogUtil::recordFailedRequest(platform::foundation::Error(platform::foundation::kURLErrorDomain,
                                                                       -1001, "The request timed out."),
                                           c.operation);
        auto all = reports();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].kind, CrashReportFile::Kind::nonFatalError);
        EXPECT_EQ(all[0].name, c.expectedName);
        EXPECT_EQ(all[0].reason, "The request timed out.");
    }
}

TEST_F(RemoteLoggerTest, ReportsHoldNeitherCredentialsNorProjectKeys) {
    RemoteLoggerService(std::make_shared<FixedKeys>(), defaults).configure();
    ServiceRegistry::shared().install<StoredAccountEmailKey>(std::make_shared<FixedEmail>("a@b.fr"));
    RemoteLogUtil::recordFailedRequest(
        std::runtime_error("POST https://api.example/oauth/token failed; Authorization: Bearer tok-123; "
                           "body code=auth-456&refresh_token=ref-789"),
        "performJsonRequest");
    auto paths = CrashReportFile::list(reportsFolder());
    ASSERT_EQ(paths.size(), 1u);
    std::ifstream in(paths[0], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* secret : {"tok-123", "auth-456", "ref-789", "AIzaSy", "123456789012", "lumora-project"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_NE(bytes.find("a@b.fr - performJsonRequest"), std::string::npos);
}

TEST_F(RemoteLoggerTest, ATestRecorderTakesTheReportsInstead) {
    RemoteLoggerService(std::make_shared<FixedKeys>(), defaults).configure();
    std::vector<std::pair<std::string, std::string>> seen;
    RemoteLogUtil::setRecorderForTesting(
        [&](const std::string& name, const std::string& reason) { seen.emplace_back(name, reason); });
    RemoteLogUtil::recordFailedRequest(std::runtime_error("boom"), "performRequest");
    RemoteLogUtil::setRecorderForTesting(nullptr);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Inconnu - performRequest", "boom"}}));
    EXPECT_TRUE(CrashReportFile::list(reportsFolder()).empty());
}

TEST_F(RemoteLoggerTest, BeforeConfigurationNothingIsWritten) {
    RemoteLogUtil::recordFailedRequest(std::runtime_error("x"), "performRequest");
    EXPECT_FALSE(fs::exists(reportsFolder()));
}

}  // namespace
}  // namespace tessel
