/*
 * Loads the account lines and runs the unlink on detached threads, then posts each outcome back
 * through the application object. A load result is applied only if the view model still lives and
 * the load is still the latest one. The unlink does not depend on the view model once started, so
 * its outcome is handled even after the tab has gone.
 */
#include "Feature/Settings/AccountViewModel.h"

#include <optional>
#include <thread>

#include "Managers/ApplicationKey.h"
#include "Presentation/ErrorTexts.h"
#include "Presentation/UiServiceKeys.h"

namespace tessel {

namespace {

// Rethrowing is the way to get at the stored exception's type. The pointer must not be null, so
// callers test it first.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return localizedDescription(e);
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

AccountViewModel::AccountViewModel(QObject* parent)
    : QObject(parent),
      rootConfigurationManager(ServiceRegistry::shared().get<RootConfigurationManagerKey>()) {}

AccountViewModel::~AccountViewModel() {
    // Asks a running load to stop early; the thread is detached, so the destructor does not wait
    // for it.
    load_.request_stop();
    // Makes every weak pointer to the flag expire, which turns results still queued into no-ops.
    alive_.reset();
}

// The name is announced before the address is stored, so a direct listener to the first signal
// still reads the old address.
void AccountViewModel::setLines(const QString& userName, const QString& email) {
    userName_ = userName;
    emit userNameChanged(userName_);
    email_ = email;
    emit emailChanged(email_);
}

void AccountViewModel::cancelLoad() {
    load_.request_stop();
    // A stop request cannot withdraw a result already queued, but a changed number can: if load 1
    // is queued when load 2 starts, 1 != 2 and it is dropped.
    ++loadGeneration_;
}

void AccountViewModel::load() {
    cancelLoad();
    // A stop source that has been stopped stays stopped, so each load needs a new one.
    load_ = std::stop_source();
    const auto generation = loadGeneration_;
    std::weak_ptr<bool> alive = alive_;
    auto manager = rootConfigurationManager;
    auto app = ServiceRegistry::shared().get<ApplicationKey>();
    // The thread carries `this` but does not use it; it works on its own handles to the manager
    // and the application.
    std::thread([alive, manager, app, generation, this, stop = load_.get_token()] {
        std::optional<RootConfiguration> configuration;
        std::exception_ptr error;
        try {
            configuration = manager->rootConfiguration(stop);
        } catch (...) {
            error = std::current_exception();
        }
        app->async([alive, generation, this, configuration = std::move(configuration), error] {
            // The flag is tested first because loadGeneration_ may be read only while the object
            // exists.
            if (!alive.lock() || generation != loadGeneration_) return;
            if (error) {
                logger.error(describe(error));
                // The address is cleared too, so no earlier account stays on screen beside the
                // error.
                setLines(QString::fromUtf8(kLoadErrorText), QString());
            } else if (configuration->userName && configuration->userMail) {
                setLines(QString::fromStdString(*configuration->userName),
                         "(" + QString::fromStdString(*configuration->userMail) + ")");
            } else {
                // The read succeeded but the name or the address is missing; one of them alone is
                // not shown.
                setLines(QString::fromUtf8(kConnectionErrorText), QString());
            }
            emit loaded();
        });
    }).detach();
}

void AccountViewModel::unlinkDevice(std::function<void(std::exception_ptr)> completion) {
    // Resolved here, on the caller's thread, so that the worker never touches this object.
    auto useCase = unlinkDeviceUseCase.get();
    auto app = ServiceRegistry::shared().get<ApplicationKey>();
    std::thread([useCase, app, completion = std::move(completion)]() mutable {
        std::exception_ptr error;
        try {
            (*useCase)();
        } catch (...) {
            error = std::current_exception();
        }
        // No check for a living view model: the completion runs even after it has gone, so it must
        // guard whatever it captures itself.
        app->async([error, completion = std::move(completion)] {
            if (!error) {
                // Everything the unlink removed is gone for good; the application ends with it,
                // even when its window has closed meanwhile.
                ServiceRegistry::shared().get<TerminatorKey>()->terminate();
                return;
            }
            // Logged also when the account tab has gone meanwhile.
            TesselLogger("AccountViewModel").error(describe(error));
            // An empty completion is allowed; the error has then only been logged.
            if (completion) completion(error);
        });
    }).detach();
}

}  // namespace tessel
