/*
 * Fills the shared service registry before each test and empties it afterwards, so that code under
 * test meets doubles wherever it looks a service up. The fixture keeps shared pointers to the
 * doubles that tests steer: a test sets a flag or reads a counter through its member, and the code
 * under test reaches the same object through the registry. GoogleTest builds a new fixture object
 * for each test, so flags and counters start from their defaults. The background scheduler is the
 * real class, driven by a clock that never reports a due time.
 */
#pragma once
// Doubles of the services the application state starts, and a fixture that installs them with
// the tests' edition record.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Auth/AuthService.h"
#include "DI/ServiceRegistry.h"
#include "Feature/Update/MockAppUpdater.h"
#include "Managers/ApplicationKey.h"
#include "Managers/UserDefaultsManager.h"
#include "Presentation/UiServiceKeys.h"
#include "Service/FilesBGSyncScheduler.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserver.h"
#include "TestAppEnvironment.h"
#include "Ui/QtApplication.h"
#include "UiDoubles.h"
#include "Utils/CommonError.h"

namespace tessel::testing {

class AuthServiceDouble final : public AuthService {
public:
    bool isUserLoggedIn() override { return loggedIn; }
    bool isDomainRegistered() override {
        // The failure flag is looked at first, so with both flags set the caller gets the error
        // and no answer.
        if (domainCheckFails)
            throw platform::foundation::Error("NSFileProviderErrorDomain", -2001, "no manager");
        return domainRegistered;
    }
    // A sign-in's completion (on the sign-in's own thread): fails as told, else stores the token.
    void authenticate(const std::string&, AuthenticationOptions, std::stop_token) override {
        // Counted before a failure is thrown, so refused sign-ins are included.
        ++authentications;
        if (authenticationFailure) {
            // The shared error as its own type, as the service throws it.
            if (auto errorCase = CommonError::caseOf(*authenticationFailure)) throw CommonError(*errorCase);
            // Throwing through the base type copies only the Error part, and a handler for
            // CommonError would not match it. That is why a recognised case is rebuilt above
            // before this fallback.
            throw *authenticationFailure;
        }
        loggedIn = true;
    }
    std::atomic<bool> loggedIn = false;
    std::atomic<int> authentications = 0;
    // Null lets the sign-in succeed. The pointer is not atomic as its neighbours are, so set it
    // before the sign-in's thread starts.
    std::shared_ptr<const platform::foundation::Error> authenticationFailure;
    std::atomic<bool> domainRegistered = false;
    std::atomic<bool> domainCheckFails = false;
};

class UserDefaultsDouble final : public UserDefaultsManager {
public:
    bool hasSeenOnboarding() override { return seen; }
    void setHasSeenOnboarding(bool value) override { seen = value; }
    bool seen = false;
};

class HistoryObserverDouble final : public dao::PersistentHistoryObserver {
public:
    void startObserving() override { ++starts; }
    void cleanHistory() override {}
    int starts = 0;
};

// A clock whose time never comes: the background synchronisation is scheduled, never run.
class StoppedClock final : public platform::scheduler::SchedulerClock {
public:
    TimePoint now() const override { return {}; }
    // Blocks the calling thread until a stop is requested. The predicate is constantly false and
    // nobody else can notify the local condition variable, so only the stop token ends the wait.
    // The result is then false: the time was not reached.
    bool waitUntil(TimePoint, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        cv.wait(lock, stop, [] { return false; });
        return false;
    }
};

class NotificationCenterDouble final : public platform::ipc::NotificationCenter {
public:
    void post(const std::string& name) override { posted.push_back(name); }
    ObserverId addObserver(const std::string& name, Observer observer) override {
        observed.push_back(name);
        observers.push_back(std::move(observer));
        // The id is the list's size after the insertion, so the first observer gets 1 and the
        // second 2. Removal only counts and leaves the list alone, which keeps ids unique.
        return observers.size();
    }
    void removeObserver(ObserverId) override { ++removed; }
    std::vector<std::string> posted;
    std::vector<std::string> observed;
    std::vector<Observer> observers;
    int removed = 0;
};

inline constexpr const char* kTestAppIdentifier = "com.veltiq.tessel.lumoratests";

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto& registry = ServiceRegistry::shared();
        // Starts from an empty registry, so nothing an earlier test installed can be found by this
        // one.
        registry.resetForTesting();
        registry.install<AppEnvironmentKey>(std::make_shared<TestAppEnvironment>(
            TestAppEnvironment::Names{.appIdentifier = std::string(kTestAppIdentifier)}));
        registry.install<ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
        registry.install<AuthServiceKey>(auth);
        registry.install<UserDefaultsManagerKey>(defaults);
        registry.install<dao::PersistentHistoryObserverKey>(history);
        registry.install<FilesBGSyncScheduler>(std::make_shared<FilesBGSyncScheduler>(
            std::make_shared<StoppedClock>(), std::make_shared<TesselLogger>("FilesBGSyncScheduler")));
        registry.install<DistributedNotificationCenterKey>(notifications);
        registry.install<AppUpdaterKey>(updater);
        registry.install<ErrorPresenterKey>(errors);
    }
    void TearDown() override {
        // Work the state queued for the main thread (the task-bar policy) runs while the
        // objects it belongs to still exist.
        QCoreApplication::sendPostedEvents();
        ServiceRegistry::shared().resetForTesting();
    }

    std::shared_ptr<AuthServiceDouble> auth = std::make_shared<AuthServiceDouble>();
    std::shared_ptr<UserDefaultsDouble> defaults = std::make_shared<UserDefaultsDouble>();
    std::shared_ptr<HistoryObserverDouble> history = std::make_shared<HistoryObserverDouble>();
    std::shared_ptr<NotificationCenterDouble> notifications = std::make_shared<NotificationCenterDouble>();
    std::shared_ptr<MockAppUpdater> updater = std::make_shared<MockAppUpdater>();
    std::shared_ptr<ErrorPresenterMock> errors = std::make_shared<ErrorPresenterMock>();
};

}  // namespace tessel::testing
