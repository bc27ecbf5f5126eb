#pragma once
// The application's updater: owns the update controller, answers its questions from the
// installed edition record (the edition's own feed, the default channel only, checks always
// allowed) and starts it when automatic checks are on, when they are switched on, and before
// every check the user asks for.

#include <functional>
#include <memory>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Feature/Update/AppUpdater.h"
#include "Logger/TesselLogger.h"
#include "Presentation/UiServiceKeys.h"
#include "Update/Updater.h"

namespace tessel {

class AppUpdaterImpl final : public AppUpdater, public platform::update::UpdaterDelegate {
public:
    // Builds the controller for a delegate, not started.
    using ControllerFactory =
        std::function<std::shared_ptr<platform::update::Updater>(platform::update::UpdaterDelegate&)>;

    // The live updater: the feed read over HTTPS, the settings in the application's
    // configuration folder, the dialogs in Qt.
    AppUpdaterImpl();
    explicit AppUpdaterImpl(ControllerFactory factory);

    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool value) override;
    void checkForUpdates() override;

    std::string feedURLString() const override;
    std::set<std::string> allowedChannels() const override;
    std::shared_ptr<const platform::foundation::Error> mayPerformUpdateCheck() const override;

    // The application's own version, the one compared with the feed's releases.
    static const char* applicationVersion();

private:
    platform::update::Updater& updaterController() const;
    void startUpdater();

    Injected<AppEnvironmentKey> appEnvironment;
    TesselLogger logger{"AppUpdaterImpl"};
    Injected<ErrorPresenterKey> errorPresenter;
    ControllerFactory factory_;
    mutable std::shared_ptr<platform::update::Updater> controller_;
};

}  // namespace tessel
