#pragma once
// The fixture of the end-to-end sign-in tests: the local fake service, the main edition's record
// pointed at it through the development settings (with this test process's own keychain group,
// App Group and notification prefix), the real keychain, a domain registry in a temporary
// folder whose hosts are reached over the session bus, and the desktop services as doubles.
// `signInOnPage` fills in and sends the consent page of the running web sign-in as a user would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "Auth/TokenManager.h"
#include "DI/ServiceRegistry.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FakeService.h"
#include "FileProvider/DBusDomainHosts.h"
#include "FileProvider/LocalDomainManager.h"
#include "Managers/ApplicationKey.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/UserDefaultsManager.h"
#include "QtEventWait.h"
#include "Service/FileProviderServiceDependencies.h"
#include "TemporaryFolder.h"
#include "TesselAuth/UiServiceKeys.h"
#include "TesselAuth/WebAuthenticationSessionImpl.h"
#include "TestAppEnvironment.h"
#include "Ui/QtApplication.h"
#include "UiDoubles.h"
#include "WebPageDriver.h"

namespace tessel::testing {

// Registration writes the record only; the resolution signal goes over the bus to whoever owns
// the domain's name (a host double in these tests).
class BusDomainHosts final : public platform::fileprovider::DomainHosts {
public:
    explicit BusDomainHosts(const std::filesystem::path& folder)
        : bus_({folder / "services", "/nonexistent/lumora-extension", {}}) {}
    void start(const platform::fileprovider::DomainRecord& record) override {
        started.push_back(record.domain.identifier);
    }
    void stop(const std::string&) override {}
    void signalEnumerator(const std::string&, const platform::fileprovider::ItemIdentifier&) override {}
    void signalErrorResolved(const std::string& domainIdentifier, const std::string& errorDomain,
                             std::int64_t code) override {
        bus_.signalErrorResolved(domainIdentifier, errorDomain, code);
    }
    void importFolder(const std::string&, const std::filesystem::path&) override {}
    std::shared_ptr<platform::fileprovider::Service> service(
        const std::string&, const std::string&, const platform::fileprovider::ItemIdentifier&) override {
        return nullptr;
    }
    std::vector<std::string> started;

private:
    platform::fileprovider::DBusDomainHosts bus_;
};

inline test::FakeService& signInFakeService() {
    static test::FakeService* service = [] {
        auto* started = new test::FakeService();
        // Read once per process by the development settings, so set before anything asks.
        setenv("TESSEL_SERVICE_HOST", ("127.0.0.1:" + std::to_string(started->port())).c_str(), 1);
        setenv("TESSEL_CA_FILE", started->caPath().c_str(), 1);
        return started;
    }();
    return *service;
}

class SignInFixture : public ::testing::Test {
protected:
    void SetUp() override {
        signInFakeService().clearFaults();
        auto& registry = ServiceRegistry::shared();
        registry.resetForTesting();
        const std::string suffix = std::to_string(getpid());
        registry.install<AppEnvironmentKey>(std::make_shared<TestAppEnvironment>(
            processAppEnvironment(),
            TestAppEnvironment::Names{
                .appName = "Lumora",
                .appGroup = "group.com.veltiq.tessel.signin." + suffix,
                .keychainGroup = "com.veltiq.tessel.signin." + suffix,
                .appIdentifier = "com.veltiq.tessel.signin" + suffix,
                // Its bus name is this process's own, so suites run side by side.
                .domainIdentifier = "com.veltiq.tessel.signin" + suffix + ".Extension"}));
        registry.install<ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
        registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(suite));
        registry.install<RootConfigurationManagerKey>(std::make_shared<RootConfigurationManager>());
        registry.install<ErrorPresenterKey>(errors);
        registry.install<TerminatorKey>(terminator);
        registry.install<ConfirmerKey>(confirmer);
        registry.install<FileProviderDomainManagerKey>(domainManager);
        registry.install<CustomWebAuthenticationSessionKey>(webSession);
    }
    void TearDown() override {
        ServiceRegistry::shared().get<TokenManagerKey>()->revokeToken();
        QCoreApplication::sendPostedEvents();
        ServiceRegistry::shared().resetForTesting();
    }

    std::string domainIdentifier() {
        return ServiceRegistry::shared().get<AppEnvironmentKey>()->fileProviderDomainIdentifier();
    }

    // Waits for the web sign-in's page, types the account's e-mail and password and presses
    // "Sign in". `beforeSending` runs with the filled page (a screenshot, say).
    void signInOnPage(
        const std::string& email, const std::string& password,
        const std::function<void(platform::webauth::WebAuthenticationSession&)>& beforeSending = {}) {
        ASSERT_TRUE(processEventsUntil([&] { return webSession->activeSession() != nullptr; }));
        auto* session = webSession->activeSession();
        WebPageDriver page(session->view());
        ASSERT_EQ(page.waitForLoad(), true);
        ASSERT_TRUE(page.waitForElement("email"));
        page.typeInto("email", QString::fromStdString(email));
        page.typeInto("password", QString::fromStdString(password));
        if (beforeSending) beforeSending(*session);
        page.click("sign-in");
    }

    TemporaryFolder folder;
    std::shared_ptr<platform::defaults::Suite> suite =
        std::make_shared<platform::defaults::Suite>(folder.path() / "UserDefaults.sqlite");
    std::shared_ptr<BusDomainHosts> hosts = std::make_shared<BusDomainHosts>(folder.path());
    std::shared_ptr<platform::fileprovider::LocalDomainManager> domainManager =
        std::make_shared<platform::fileprovider::LocalDomainManager>(
            platform::fileprovider::LocalDomainManager::Configuration{
                folder.path() / "container", folder.path() / "CloudStorage", "Lumora", hosts});
    std::shared_ptr<ErrorPresenterMock> errors = std::make_shared<ErrorPresenterMock>();
    std::shared_ptr<TerminatorMock> terminator = std::make_shared<TerminatorMock>();
    std::shared_ptr<ConfirmerMock> confirmer = std::make_shared<ConfirmerMock>();
    std::shared_ptr<WebAuthenticationSessionImpl> webSession =
        std::make_shared<WebAuthenticationSessionImpl>();
};

}  // namespace tessel::testing
