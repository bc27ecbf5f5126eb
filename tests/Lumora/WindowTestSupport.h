#pragma once
// What the window tests share: the main loop run until something happened, screenshots written
// where a person can look at them, and doubles of the login item, the account's configuration
// and the unlink.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "Domain/Account/UnlinkDeviceUseCase.h"
#include "Foundation/Error.h"
#include "LoginItems/AppService.h"
#include "LumoraTestSupport.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/SMAppServiceKey.h"
#include "Presentation/Translations.h"

namespace tessel::testing {

// Runs the main loop until `done` says so; false after a generous deadline (a hang). Between
// turns of the loop, windows closed meanwhile are deleted, as the application's own outermost
// loop deletes the windows its users close (a nested loop leaves them for the outer one).
inline bool processEventsUntil(const std::function<bool()>& done, int deadlineMilliseconds = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMilliseconds);
    for (;;) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        QEventLoop turn;
        QTimer::singleShot(2, &turn, &QEventLoop::quit);
        turn.exec();
    }
}

// Draws `widget` as it is on screen into "<build>/tests/Lumora/screenshots/<name>.png".
inline std::filesystem::path writeScreenshot(QWidget& widget, const std::string& name) {
    const std::filesystem::path folder = TESSEL_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + ".png");
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string()))) << file;
    return file;
}

// The login item as a desktop would keep it: registering and unregistering change its status,
// and each can be made to fail.
class LoginItemDouble final : public platform::loginitems::AppService {
public:
    platform::loginitems::Status status() const override { return state; }
    void registerService() override {
        ++registrations;
        if (registerFails)
            throw platform::foundation::Error("SMAppServiceErrorDomain", 1, "Operation not permitted");
        if (state == platform::loginitems::Status::enabled)
            throw platform::foundation::Error(platform::loginitems::kLoginItemsErrorDomain,
                                              platform::loginitems::kErrorAlreadyRegistered, "already");
        state = platform::loginitems::Status::enabled;
    }
    void unregisterService() override {
        ++unregistrations;
        if (state != platform::loginitems::Status::enabled)
            throw platform::foundation::Error(platform::loginitems::kLoginItemsErrorDomain,
                                              platform::loginitems::kErrorJobNotFound, "not found");
        state = platform::loginitems::Status::notRegistered;
    }
    void openSystemSettingsLoginItems() override { ++settingsOpened; }

    platform::loginitems::Status state = platform::loginitems::Status::notRegistered;
    bool registerFails = false;
    int registrations = 0;
    int unregistrations = 0;
    int settingsOpened = 0;
};

// The stored configuration, or a failure to get one.
class RootConfigurationDouble final : public RootConfigurationManager {
public:
    RootConfiguration rootConfiguration(std::stop_token) override {
        if (!configuration) throw platform::foundation::Error("NSURLErrorDomain", -1009, "offline");
        return *configuration;
    }
    std::optional<RootConfiguration> configuration;
};

// An unlink that waits for the test to let it finish, then succeeds or throws what it is given.
class UnlinkDouble final : public UnlinkDeviceUseCase {
public:
    void operator()() override {
        std::unique_lock lock(mutex);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        if (failure) std::rethrow_exception(failure);
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool released = true;
    int calls = 0;
    std::exception_ptr failure;
};

// The application fixture with the windows' services: the login item, confirmations,
// termination, the account's configuration and the unlink, and the English catalogue.
class WindowFixture : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        auto& registry = ServiceRegistry::shared();
        registry.install<SMAppServiceKey>(loginItem);
        registry.install<ConfirmerKey>(confirmer);
        registry.install<TerminatorKey>(terminator);
        registry.install<RootConfigurationManagerKey>(rootConfiguration);
        registry.install<UnlinkDeviceUseCase>(unlink);
        ASSERT_TRUE(installTranslations(*QCoreApplication::instance()));
    }
    void TearDown() override {
        // Windows closed by the test are deleted while the services they call still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppFixture::TearDown();
    }

    std::shared_ptr<LoginItemDouble> loginItem = std::make_shared<LoginItemDouble>();
    std::shared_ptr<ConfirmerMock> confirmer = std::make_shared<ConfirmerMock>();
    std::shared_ptr<TerminatorMock> terminator = std::make_shared<TerminatorMock>();
    std::shared_ptr<RootConfigurationDouble> rootConfiguration = std::make_shared<RootConfigurationDouble>();
    std::shared_ptr<UnlinkDouble> unlink = std::make_shared<UnlinkDouble>();
};

}  // namespace tessel::testing
