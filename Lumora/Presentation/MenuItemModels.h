#pragma once
// The models of the menu's plain command rows: open the synced folder, the edition's web site
// and the executables' log folders. Each acts through the registry's desktop services, so the
// rows run without a display in tests.

#include <QtCore/QObject>
#include <filesystem>
#include <optional>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Service/FileProviderService.h"

namespace tessel {

// Opens the replica folder of the signed-in user's domain in the file manager; a domain whose
// folder cannot be found is reported in an alert.
class MenuOpenFolderButtonModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void open();

    Injected<AppEnvironmentKey> appEnvironment;
    Injected<FileProviderService> fileProviderService;
};

// Opens the edition's web home page in the browser.
class MenuOpenWebsiteModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void open();

    Injected<AppEnvironmentKey> appEnvironment;
};

// Opens the folder of the daily log files of the application or of the sync extension. Each
// executable logs under its own folder; one that does not exist yet opens nothing, silently.
class MenuOpenLogFolderModel : public QObject {
    Q_OBJECT
public:
    enum class Executable { application, extension };

    using QObject::QObject;

    std::optional<std::filesystem::path> logFolder(Executable executable) const;
    void open(Executable executable);

    Injected<AppEnvironmentKey> appEnvironment;
};

}  // namespace tessel
