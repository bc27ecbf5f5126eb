/*
 * Puts a platform updater behind the AppUpdater interface and serves as that updater's delegate.
 * The updater is built once through a factory and started separately: at construction or when
 * automatic checks are switched on, with failures logged, or on the user's request, with failures
 * shown. The live registration uses this class, the test registration a mock.
 */
#include "Feature/Update/AppUpdaterImpl.h"

#include <QtCore/QStandardPaths>

#include "Environments/DevelopmentSettings.h"
#include "Feature/Update/MockAppUpdater.h"
#include "Managers/ApplicationKey.h"
#include "Presentation/ErrorTexts.h"
#include "Update/HttpFeedFetcher.h"
#include "Update/QSettingsUpdaterSettings.h"
#include "Update/QtCheckTimer.h"
#include "Update/QtUserDriver.h"
#include "Update/StandardUpdater.h"

namespace tessel {

namespace update = platform::update;

std::shared_ptr<AppUpdater> AppUpdaterKey::liveValue() {
    return std::make_shared<AppUpdaterImpl>();
}
std::shared_ptr<AppUpdater> AppUpdaterKey::testValue() {
    return std::make_shared<MockAppUpdater>();
}

namespace {

std::shared_ptr<update::Updater> makeStandardUpdater(update::UpdaterDelegate& delegate) {
    auto appName = ServiceRegistry::shared().get<AppEnvironmentKey>()->appName();
    auto logger = std::make_shared<TesselLogger>("AppUpdaterImpl");
    // The generic location is shared by all applications, so the application's name is added below
    // as a folder of its own.
    auto configFolder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();

    update::StandardUpdater::Environment environment;
    environment.currentVersion = AppUpdaterImpl::applicationVersion();
    environment.settings = std::make_shared<update::QSettingsUpdaterSettings>(
        std::filesystem::path(configFolder) / appName / "Updates.conf");
    environment.fetcher = std::make_shared<update::HttpFeedFetcher>(DevelopmentSettings::shared().caFile);
    environment.userDriver =
        std::make_shared<update::QtUserDriver>(appName, ServiceRegistry::shared().get<URLOpenerKey>());
    environment.timer = std::make_shared<update::QtCheckTimer>();
    // The application is looked up when work arrives, not while the updater is being built.
    environment.mainQueue = [](std::function<void()> work) {
        ServiceRegistry::shared().get<ApplicationKey>()->async(std::move(work));
    };
    environment.log = [logger](const std::string& message) { logger->error(message); };
    return update::StandardUpdater::make(delegate, std::move(environment));
}

}  // namespace

const char* AppUpdaterImpl::applicationVersion() {
    return LUMORA_VERSION;
}

AppUpdaterImpl::AppUpdaterImpl() : AppUpdaterImpl(makeStandardUpdater) {}

AppUpdaterImpl::AppUpdaterImpl(ControllerFactory factory) : factory_(std::move(factory)) {
    // The controller is built now, stopped; it starts only when automatic checks are on.
    if (updaterController().automaticallyChecksForUpdates()) startUpdater();
}

platform::update::Updater& AppUpdaterImpl::updaterController() const {
    // Built on first use, also from const getters, while the delegate parameter is not const;
    // hence the cast. If the factory throws, nothing is stored and the next call tries again. It
    // must not return null, as the result is dereferenced at once.
    if (!controller_) controller_ = factory_(const_cast<AppUpdaterImpl&>(*this));
    return *controller_;
}

void AppUpdaterImpl::startUpdater() {
    try {
        updaterController().startUpdater();
    } catch (const platform::foundation::Error& error) {
        // Nobody asked for this start, so a failure is only logged and the application carries on.
        logger.error("Cannot start the updated controller: " + error.description());
    }
}

bool AppUpdaterImpl::automaticallyChecksForUpdates() const {
    return updaterController().automaticallyChecksForUpdates();
}

void AppUpdaterImpl::setAutomaticallyChecksForUpdates(bool value) {
    // Read before the new value is written, since only a change from off to on starts the updater.
    // Setting on twice starts it once, and switching off only stores the value.
    const bool old = updaterController().automaticallyChecksForUpdates();
    updaterController().setAutomaticallyChecksForUpdates(value);
    if (value && !old) startUpdater();
}

void AppUpdaterImpl::checkForUpdates() {
    try {
        // With automatic checks off the updater may not have been started yet, so each request
        // starts it first. The user is waiting here, so a failure is shown and the check is not
        // attempted.
        updaterController().startUpdater();
    } catch (const platform::foundation::Error& error) {
        presentError(error);
        return;
    }
    updaterController().checkForUpdates();
}

std::string AppUpdaterImpl::feedURLString() const {
    // Asked of the environment on each call, so no copy is kept here.
    return appEnvironment->updateFeedURL();
}

std::set<std::string> AppUpdaterImpl::allowedChannels() const {
    return {};
}

std::shared_ptr<const platform::foundation::Error> AppUpdaterImpl::mayPerformUpdateCheck() const {
    // Null stands for no error: this delegate never objects to a check.
    return nullptr;
}

}  // namespace tessel
