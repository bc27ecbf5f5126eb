/*
 * Carries out the menu's folder and web commands: each works out its target and passes it to the
 * URLOpenerKey service. The synced folder is looked up in an AsyncTask, whose callbacks capture
 * nothing of the model and so don't depend on its lifetime.
 */
#include "Presentation/MenuItemModels.h"

#include "Presentation/AlertGate.h"
#include "Presentation/AsyncTask.h"
#include "Presentation/UiServiceKeys.h"
#include "SystemLog/LogFiles.h"

namespace tessel {

void MenuOpenFolderButtonModel::open() {
    auto service = fileProviderService.get();
    AsyncTask::start<std::filesystem::path>(
        [service](std::stop_token) { return service->domainRootFolderURL(); },
        [](std::filesystem::path folder) {
            ServiceRegistry::shared().get<URLOpenerKey>()->openFolder(folder);
        },
        [](std::exception_ptr error) { AlertGate::shared().presentError(error); });
}

void MenuOpenWebsiteModel::open() {
    ServiceRegistry::shared().get<URLOpenerKey>()->openURL(appEnvironment->webHomeURL());
}

// With state folder S and application name N, the extension gives S/N/lumora-extension/Logs.
// Without a state folder there is no path and open() does nothing.
std::optional<std::filesystem::path> MenuOpenLogFolderModel::logFolder(Executable executable) const {
    auto state = platform::systemlog::userStateFolder();
    if (!state) return std::nullopt;
    const char* name = executable == Executable::application ? "lumora" : "lumora-extension";
    return *state / appEnvironment->appName() / name / "Logs";
}

void MenuOpenLogFolderModel::open(Executable executable) {
    if (auto folder = logFolder(executable))
        ServiceRegistry::shared().get<URLOpenerKey>()->openFolder(*folder);
}

}  // namespace tessel
