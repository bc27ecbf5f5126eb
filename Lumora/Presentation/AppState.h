#pragma once
// The state the whole application shares: whether the menu panel is open, whether a user is
// signed in, whether the onboarding was finished, and whether the tray icon should start the
// web sign-in now. Creating it starts the process's long-running duties: merging the sync
// extension's store changes, following sign-ins and sign-outs of other processes, the
// background synchronisation, the updater and the task-bar policy.
//
// Lives on the main thread; every flag assignment is published, even when the value stays.

#include <QtCore/QObject>
#include <functional>
#include <optional>

#include "Auth/AuthService.h"
#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Feature/Update/AppUpdater.h"
#include "Logger/TesselLogger.h"
#include "Managers/ApplicationKey.h"
#include "Managers/DockIconVisibility.h"
#include "Managers/UserDefaultsManager.h"
#include "Service/FilesBGSyncScheduler.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserver.h"

namespace tessel {

class AppState : public QObject {
    Q_OBJECT
public:
    explicit AppState(QObject* parent = nullptr);
    ~AppState() override;

    // Re-reads the onboarding flag of the shared defaults and whether a token is stored.
    void updateState();

    // Whether the onboarding window should open by itself: the domain check runs off the main
    // thread, then `completion` runs on the main thread with the answer, reading the flags as
    // they are then. Nothing runs when the state is gone by then.
    void shouldShowOnboarding(std::function<void(bool)> completion);

    // The rule itself: `domainRegistered` is none when the domain check failed, which never
    // counts as an unregistered domain.
    static bool shouldShowOnboarding(std::optional<bool> domainRegistered, bool hasSeenOnboarding,
                                     bool isLoggedIn);

    // A sign-in or sign-out in some process of the session; the notification carries nothing.
    void authStatusDidChange();

    bool isMenuPresented() const { return isMenuPresented_; }
    bool isLoggedIn() const { return isLoggedIn_; }
    bool hasSeenOnboarding() const { return hasSeenOnboarding_; }
    bool shouldShowSignIn() const { return shouldShowSignIn_; }

    void setIsMenuPresented(bool value);
    void setIsLoggedIn(bool value);
    void setShouldShowSignIn(bool value);

signals:
    void isMenuPresentedChanged(bool value);
    void isLoggedInChanged(bool value);
    void hasSeenOnboardingChanged(bool value);
    void shouldShowSignInChanged(bool value);

private:
    void setHasSeenOnboarding(bool value);

    Injected<AppUpdaterKey> appUpdater;
    Injected<AuthServiceKey> authService;
    Injected<FilesBGSyncScheduler> filesBGSyncScheduler;
    Injected<DistributedNotificationCenterKey> distributedNotificationCenter;
    Injected<UserDefaultsManagerKey> userDefaultsManager;
    Injected<DockIconVisibility> dockIconVisibility;
    TesselLogger logger{"AppState"};
    bool isMenuPresented_ = false;
    bool isLoggedIn_ = false;
    bool hasSeenOnboarding_ = false;
    bool shouldShowSignIn_ = false;
    Injected<dao::PersistentHistoryObserverKey> persistentHistoryObserver;
    Injected<ApplicationKey> application;

    std::optional<platform::ipc::NotificationCenter::ObserverId> observer_;
    // Shared with work queued for the main thread, which checks it before touching the state.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessel
