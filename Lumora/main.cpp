// The desktop application: installs the edition record, its translations and its Qt services,
// builds the shared application state and runs the event loop. The application has no main
// window; it keeps running when its last window closes.

#include <QtWidgets/QApplication>
#include <iostream>
#include <string_view>

#include "DI/ServiceRegistry.h"
#include "Design/Lumora/DesignLumora.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Feature/Onboarding/OnboardingScene.h"
#include "Feature/Settings/SettingsScene.h"
#include "Feature/Sync/StatusBarIcon.h"
#include "Feature/TransferCenter/TransferCenterScene.h"
#include "Managers/ApplicationKey.h"
#include "Presentation/AppState.h"
#include "Presentation/MenuBarPanel.h"
#include "Presentation/Translations.h"
#include "Presentation/UiServiceKeys.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserverImpl.h"
#include "TesselDAO/CoreData/PersistentHistory/SuiteHistoryDefaults.h"
#include "Ui/QtApplication.h"

namespace {

// The values the application replaces before anything reads the registry: the edition record,
// the shared store written as the application, and its history observer.
void installAppDependencies() {
    using namespace tessel;
    auto& registry = ServiceRegistry::shared();
    installAppEnvironment();
    auto environment = registry.get<AppEnvironmentKey>();
    registry.install<dao::CoreDataStackKey>(std::make_shared<dao::CoreDataStack>(
        environment->userDefaultsAppGroupIdentifier(), dao::AppTarget::app, coreDataModelURL("Extension"),
        "Extension", true));
    auto defaults = registry.get<UserDefaultsManagerKey>();
    registry.install<dao::PersistentHistoryObserverKey>(std::make_shared<dao::PersistentHistoryObserverImpl>(
        dao::AppTarget::app,
        std::make_shared<dao::SuiteHistoryDefaults>(
            [defaults]() -> platform::defaults::Suite& { return defaults->userDefaults(); })));
    registry.install<ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before the application object exists, since that connects to the window system:
    // the version prints where there is none (a package check, a terminal without a display).
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            std::cout << "lumora " << LUMORA_VERSION << std::endl;
            return 0;
        }
    }
    // The web sign-in shares its rendering context with the widgets; asked before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    installAppDependencies();
    auto& registry = tessel::ServiceRegistry::shared();

    const auto appName = QString::fromStdString(registry.get<tessel::AppEnvironmentKey>()->appName());
    QApplication::setApplicationName(QStringLiteral("lumora"));
    QApplication::setApplicationDisplayName(appName);
    QApplication::setApplicationVersion(QStringLiteral(LUMORA_VERSION));
    QApplication::setWindowIcon(tessel::DesignLumora::Assets::AppIcon.image());
    tessel::installTranslations(application);

    tessel::AppState appState;
    // The ordinary windows, opened by identifier from the menu and at start.
    auto windows =
        std::dynamic_pointer_cast<platform::ui::QtWindowManager>(registry.get<tessel::WindowManagerKey>());
    auto setShouldShowSignIn = [&appState](bool value) { appState.setShouldShowSignIn(value); };
    tessel::OnboardingScene(setShouldShowSignIn).registerWindow(*windows);
    tessel::SettingsScene(appState).registerWindow(*windows);
    tessel::TransferCenterScene().registerWindow(*windows);

    tessel::MenuBarPanel menuPanel(appState);
    tessel::StatusBarIcon statusBarIcon(appState, std::make_unique<tessel::StatusBarIconModel>());
    QObject::connect(&statusBarIcon, &tessel::StatusBarIcon::activated, &menuPanel,
                     &tessel::MenuBarPanel::toggle);
    return QApplication::exec();
}
