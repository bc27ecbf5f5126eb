/*
 * Assembles the application in two phases and takes it apart again. The constructor fills the
 * shared registry; buildScenes() then creates the AppState, the panel and tray icon that take a
 * reference to it, and registers the windows with the window manager. From there a tray click
 * toggles the panel, and windows are reached by identifier through the registry. endScenes()
 * deletes the windows first and the AppState last, because the others were built on it.
 */
#include "Presentation/TesselApp.h"

#include <QtWidgets/QApplication>

#include "DI/ServiceRegistry.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Feature/Onboarding/OnboardingScene.h"
#include "Feature/Settings/SettingsScene.h"
#include "Feature/Sync/StatusBarIcon.h"
#include "Feature/TransferCenter/TransferCenterScene.h"
#include "Managers/ApplicationKey.h"
#include "Presentation/AppState.h"
#include "Presentation/ErrorTexts.h"
#include "Presentation/MenuBarPanel.h"
#include "Presentation/UiServiceKeys.h"
#include "Service/DomainFolderConfirmation.h"
#include "TesselAuth/AlertConfirmationPresenter.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserverImpl.h"
#include "TesselDAO/CoreData/PersistentHistory/SuiteHistoryDefaults.h"
#include "Ui/QtApplication.h"

namespace tessel {

namespace {
// Has to match the identifiers the scenes register: endScenes() deletes and showRunningInstance()
// raises only the windows named here, so a new window needs its entry.
const char* const kWindowIdentifiers[] = {"onboarding", "transferCenter", "settings"};
}

TesselApp::TesselApp() {
    installAppDependencies();
    QApplication::setQuitOnLastWindowClosed(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

// Defined here because the unique_ptr members need AppState, MenuBarPanel and StatusBarIcon as
// complete types to delete them, and the header only declares them.
TesselApp::~TesselApp() = default;

void TesselApp::installAppDependencies() {
    auto& registry = ServiceRegistry::shared();
    installAppEnvironment();
    // Read only after installAppEnvironment(), since the store below takes its app group
    // identifier from this record.
    auto environment = registry.get<AppEnvironmentKey>();
    // The store is opened on first use, which is the history observer's start in the state.
    registry.install<dao::CoreDataStackKey>(std::make_shared<dao::CoreDataStack>(
        environment->userDefaultsAppGroupIdentifier(), dao::AppTarget::app, coreDataModelURL("Extension"),
        "Extension", true));
    auto defaults = registry.get<UserDefaultsManagerKey>();
    // The history defaults get a function rather than a suite, so the suite is asked for at each
    // call; the captured pointer keeps its manager reachable.
    registry.install<dao::PersistentHistoryObserverKey>(std::make_shared<dao::PersistentHistoryObserverImpl>(
        dao::AppTarget::app,
        std::make_shared<dao::SuiteHistoryDefaults>(
            [defaults]() -> platform::defaults::Suite& { return defaults->userDefaults(); })));
    registry.install<ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
    // A failed sign-in shows the application's text for the service's refusal (too many
    // computers, a banished one), not the error's generic description.
    registry.install<ErrorDescriberKey>(std::make_shared<LocalizedErrorDescriber>());
    // The sign-in asks whether to take over an earlier sync folder: the user answers in an alert.
    registry.install<ConfirmationPresenterKey>(std::make_shared<AlertConfirmationPresenter>());
}

void TesselApp::buildScenes() {
    auto& registry = ServiceRegistry::shared();
    appState_ = std::make_unique<AppState>();
    AppState& appState = *appState_;

    menuPanel_ = std::make_unique<MenuBarPanel>(appState);
    statusBarIcon_ = std::make_unique<StatusBarIcon>(appState, std::make_unique<StatusBarIconModel>());
    QObject::connect(statusBarIcon_.get(), &StatusBarIcon::activated, menuPanel_.get(),
                     &MenuBarPanel::toggle);

    auto windows = std::dynamic_pointer_cast<platform::ui::QtWindowManager>(registry.get<WindowManagerKey>());
    OnboardingScene([&appState](bool value) {
        appState.setShouldShowSignIn(value);
    }).registerWindow(*windows);
    TransferCenterScene().registerWindow(*windows);
    SettingsScene(appState).registerWindow(*windows);

    // The tray icon is on show now: the first-run rule runs once, at launch.
    openOnboardingIfNeeded();
}

void TesselApp::openOnboardingIfNeeded() {
    // The callback captures `this`, so the TesselApp must still exist when the answer arrives.
    appState_->shouldShowOnboarding([this](bool show) {
        logger.info(std::string("shouldShowOnboarding: ") + (show ? "true" : "false"));
        if (show) ServiceRegistry::shared().get<WindowManagerKey>()->openWindow("onboarding");
    });
}

void TesselApp::endScenes() {
    auto windows = std::dynamic_pointer_cast<platform::ui::QtWindowManager>(
        ServiceRegistry::shared().get<WindowManagerKey>());
    // The onboarding callback and the settings scene were given the state by reference, so their
    // windows go before it. Where window() gives null, the delete does nothing.
    for (const char* identifier : kWindowIdentifiers) delete windows->window(identifier);
    statusBarIcon_.reset();
    menuPanel_.reset();
    appState_.reset();
}

void TesselApp::showRunningInstance() {
    auto windows = ServiceRegistry::shared().get<WindowManagerKey>();
    bool anyOpen = false;
    for (const char* identifier : kWindowIdentifiers) {
        if (!windows->isWindowOpen(identifier)) continue;
        windows->openWindow(identifier);
        anyOpen = true;
    }
    // Toggled only while hidden, since a toggle is not a plain show. The null test on menuPanel_
    // also covers statusBarIcon_, because both are made in buildScenes() and reset in endScenes().
    if (!anyOpen && menuPanel_ && !menuPanel_->isVisible()) menuPanel_->toggle(statusBarIcon_->anchor());
}

}  // namespace tessel
