// The desktop application: answers --help and --version (or refuses a wrong argument) without a
// display, hands over to a running instance when there is one, then installs its translations and scenes and
// runs the event loop. The application has no main window; it keeps running when its last window closes.

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <iostream>

#include "Application/LeakCheck.h"
#include "DI/ServiceRegistry.h"
#include "Design/Lumora/DesignLumora.h"
#include "Environments/AppEnvironment.h"
#include "Ipc/ApplicationInstance.h"
#include "Logger/TesselLogger.h"
#include "Managers/ApplicationKey.h"
#include "Presentation/CommandLine.h"
#include "Presentation/TesselApp.h"
#include "Presentation/Translations.h"

int main(int argc, char** argv) {
    // Answered before the application object exists, since that connects to the window system,
    // and before the running instance is looked for, which would be asked to show itself: help and
    // version print where there is no display (a package check, a terminal of another machine).
    switch (const auto commandLine = tessel::CommandLine::parse(argc, argv); commandLine.action) {
        case tessel::CommandLine::Action::help:
            std::cout << tessel::CommandLine::helpText() << std::flush;
            return 0;
        case tessel::CommandLine::Action::version:
            std::cout << "lumora " << LUMORA_VERSION << std::endl;
            return 0;
        case tessel::CommandLine::Action::refuse:
            std::cerr << "lumora: " << commandLine.problem << "\n"
                      << tessel::CommandLine::usageLine() << std::endl;
            return 2;
        case tessel::CommandLine::Action::run:
            break;
    }

    tessel::TesselApp app;
    auto& registry = tessel::ServiceRegistry::shared();
    auto environment = registry.get<tessel::AppEnvironmentKey>();
    tessel::TesselLogger logger("TesselApp");

    // One instance per session: a second start asks the first to show itself and leaves, still
    // without a display connection.
    std::unique_ptr<platform::ipc::ApplicationInstance> instance;
    try {
        auto claim = platform::ipc::ApplicationInstance::claim(environment->appIdentifier());
        if (!claim.instance) {
            if (!claim.shownOther) std::cerr << "lumora is already running but did not answer" << std::endl;
            return 0;
        }
        instance = std::move(claim.instance);
    } catch (const std::exception& error) {
        // Without a session bus nothing else of the application talks to its peers either; it
        // still runs on its own.
        logger.error(std::string("Cannot claim the application's bus name: ") + error.what());
    }

    // The web sign-in shares its rendering context with the widgets; asked before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("lumora"));
    QApplication::setApplicationDisplayName(QString::fromStdString(environment->appName()));
    QApplication::setApplicationVersion(QStringLiteral(LUMORA_VERSION));
    QApplication::setWindowIcon(tessel::DesignLumora::Assets::AppIcon.image());
    tessel::installTranslations(application);

    app.buildScenes();
    if (instance) {
        auto mainQueue = registry.get<tessel::ApplicationKey>();
        instance->onShowRequested(
            [mainQueue, &app] { mainQueue->async([&app] { app.showRunningInstance(); }); });
    }
    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, &application, [&app] { app.appDelegate().applicationDidFinishLaunching(); });

    const int status = QApplication::exec();
    // Stop taking show requests before the scenes they would reach are gone.
    instance.reset();
    app.endScenes();
    platform::application::checkLeaksNow();
    return status;
}
