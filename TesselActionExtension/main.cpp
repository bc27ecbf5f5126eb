// lumora-item-actions: the sign-in sheet the File Provider host starts when a domain's user is no
// longer authenticated. Exit status 0: signed in and the host told; 1: cancelled or failed;
// 2: started wrongly (no or unknown domain).

#include <QtWidgets/QApplication>

#include "Application/LeakCheck.h"
#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Managers/ApplicationKey.h"
#include "TesselActionExtension/ItemActionsProgram.h"
#include "Ui/QtApplication.h"

int main(int argc, char** argv) {
    // The web sign-in shares its rendering context with the widgets; asked before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    // The request ends the program, not the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);

    auto& registry = tessel::ServiceRegistry::shared();
    tessel::installAppEnvironment();
    registry.install<tessel::ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
    QApplication::setApplicationName(QStringLiteral("lumora-item-actions"));
    QApplication::setApplicationDisplayName(
        QString::fromStdString(registry.get<tessel::AppEnvironmentKey>()->appName()));

    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    tessel::ItemActionsProgram program(arguments);
    if (auto status = program.start()) return *status;
    const int status = QApplication::exec();
    platform::application::checkLeaksNow();
    return status;
}
