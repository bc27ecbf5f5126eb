/*
 * Keeps the shared flags and emits a signal from each setter. The constructor registers for
 * sign-in notifications before it first reads the flags, so a change between the two steps is not
 * lost. Work done on other threads returns through the application's main queue and carries a weak
 * reference to a liveness token, because a raw pointer cannot tell whether the state still exists.
 */
#include "Presentation/AppState.h"

#include <thread>

#include "Domain/Item/NotificationNames.h"

namespace tessel {

namespace {
const char* text(bool value) {
    return value ? "true" : "false";
}
}  // namespace

AppState::AppState(QObject* parent) : QObject(parent) {
    persistentHistoryObserver->startObserving();

    // The bus delivers on its own thread; the state is re-read on the main thread, in order with
    // everything else the main thread does to it.
    std::weak_ptr<bool> alive = alive_;
    // Copied into the callback, so the bus thread can queue work without reading a member of this
    // object.
    auto app = application.get();
    try {
        observer_ = distributedNotificationCenter->addObserver(notification::authStatusDidChange(),
                                                               [alive, app, this](const std::string&) {
                                                                   app->async([alive, this] {
                                                                       // Tested on the main thread, where the state lives,
                                                                       // so it cannot be destroyed between this test and
                                                                       // the call.
                                                                       if (alive.lock())
                                                                           authStatusDidChange();
                                                                   });
                                                               });
    } catch (const std::exception& error) {
        // Without a session bus the application still runs; it only misses other processes'
        // sign-ins until the next start.
        logger.error(std::string("Cannot observe the sign-in changes: ") + error.what());
    }

    updateState();
    appUpdater.get();
    filesBGSyncScheduler->schedule();
    dockIconVisibility->refresh();
}

AppState::~AppState() {
    // From here on, work already queued for the main thread does nothing, even if removing the
    // observer fails below.
    alive_.reset();
    if (observer_) {
        // An exception leaving a destructor would end the process.
        try {
            distributedNotificationCenter->removeObserver(*observer_);
        } catch (const std::exception&) {
        }
    }
}

void AppState::updateState() {
    setHasSeenOnboarding(userDefaultsManager->hasSeenOnboarding());
    logger.debug(std::string("hasSeenOnboarding: ") + text(hasSeenOnboarding_));
    setIsLoggedIn(authService->isUserLoggedIn());
    logger.debug(std::string("isLoggedIn: ") + text(isLoggedIn_));
}

void AppState::authStatusDidChange() {
    updateState();
}

bool AppState::shouldShowOnboarding(std::optional<bool> domainRegistered, bool hasSeenOnboarding,
                                    bool isLoggedIn) {
    // With both flags true, a registered domain or a failed check gives false and an unregistered
    // domain gives true. With either flag false the answer is true, whatever the domain check
    // said.
    if (!hasSeenOnboarding || !isLoggedIn) return true;
    return domainRegistered.has_value() && !*domainRegistered;
}

void AppState::shouldShowOnboarding(std::function<void(bool)> completion) {
    std::weak_ptr<bool> alive = alive_;
    auto auth = authService.get();
    auto app = application.get();
    // The detached thread may outlive this object, so it holds its own references to the services
    // and only passes `this` along.
    std::thread([alive, auth, app, this, completion = std::move(completion)]() mutable {
        std::optional<bool> registered;
        try {
            registered = auth->isDomainRegistered();
        } catch (...) {
            // A failed check is no answer at all; it is not logged either.
        }
        app->async([alive, this, registered, completion = std::move(completion)] {
            if (!alive.lock()) return;
            completion(shouldShowOnboarding(registered, hasSeenOnboarding_, isLoggedIn_));
        });
    }).detach();
}

void AppState::setIsMenuPresented(bool value) {
    isMenuPresented_ = value;
    emit isMenuPresentedChanged(value);
}

void AppState::setIsLoggedIn(bool value) {
    isLoggedIn_ = value;
    emit isLoggedInChanged(value);
}

void AppState::setHasSeenOnboarding(bool value) {
    hasSeenOnboarding_ = value;
    emit hasSeenOnboardingChanged(value);
}

void AppState::setShouldShowSignIn(bool value) {
    shouldShowSignIn_ = value;
    emit shouldShowSignInChanged(value);
}

}  // namespace tessel
