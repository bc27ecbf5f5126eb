/*
 * Turns the outcome of a sign-in into the end of an extension request. A failure cancels at once;
 * a success starts a worker that does the slow steps and then goes back through the application's
 * queue to complete the request. requestEnded_ is the shared gate: cancelRequest and the queued
 * completion both test and set it, so whichever comes first wins.
 */
#include "TesselActionExtension/AuthenticationViewModel.h"

#include "Domain/Item/NotificationNames.h"
#include "Environments/AppEnvironment.h"
#include "FileProvider/FileProviderError.h"
#include "Foundation/CocoaError.h"
#include "Managers/RootConfigurationManager.h"
#include "Service/FileProviderServiceDependencies.h"

namespace tessel {

namespace fp = platform::fileprovider;
using platform::foundation::Error;

AuthenticationViewModel::AuthenticationViewModel(
    std::shared_ptr<platform::ipc::NotificationCenter> distributedNotificationCenter,
    std::shared_ptr<fp::ActionExtensionContext> extensionContext)
    : distributedNotificationCenter(std::move(distributedNotificationCenter)),
      extensionContext(std::move(extensionContext)) {}

AuthenticationViewModel::~AuthenticationViewModel() {
    // The destructor of std::jthread would join. The worker holds a strong reference while it
    // runs, so the last release, and with it this destructor, can happen on the worker itself,
    // where a join cannot succeed. Detaching avoids that.
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.detach();
    }
}

void AuthenticationViewModel::setIsLoggedIn(bool value) {
    isLoggedIn_ = value;
    // finishing_ is never reset, so at most one worker starts, and a false that follows a true
    // only updates isLoggedIn_. cancel() does not look at finishing_, so the user can still end
    // the request while the worker runs.
    if (requestEnded_ || finishing_) return;
    if (!value) {
        cancelRequest();
        return;
    }
    finishing_ = true;
    // The model must be owned by a shared_ptr; otherwise this pointer is empty and the worker does
    // nothing.
    std::weak_ptr<AuthenticationViewModel> weak = weak_from_this();
    worker_ = std::jthread([weak] {
        if (auto self = weak.lock()) self->finishAuthentication();
    });
}

void AuthenticationViewModel::cancel() {
    cancelRequest();
}

void AuthenticationViewModel::cancelRequest() {
    if (requestEnded_) return;
    requestEnded_ = true;
    extensionContext->cancelRequest(
        Error(platform::foundation::kCocoaErrorDomain, platform::foundation::cocoaerror::kUserCancelled));
}

std::optional<std::string> AuthenticationViewModel::expectedAccount() const {
    auto identifier = extensionContext->domainIdentifier();
    if (!identifier) return std::nullopt;
    try {
        for (const auto& domain : ServiceRegistry::shared().get<FileProviderDomainManagerKey>()->getDomains())
            if (domain.identifier == *identifier && !domain.displayName.empty()) return domain.displayName;
    } catch (const std::exception& error) {
        logger.error(std::string("Cannot read the registered domains: ") + error.what());
    }
    return std::nullopt;
}

fp::Domain AuthenticationViewModel::currentDomain(std::stop_token stop) {
    auto identifier = extensionContext->domainIdentifier();
    // The host starts the sheet for a registered domain only; without one there is no host to
    // tell, which is reported, never a reason to stop the process.
    if (!identifier) throw fp::fileProviderError(fp::FileProviderErrorCode::providerNotFound);
    return {*identifier, (*getUserMailUseCase)(stop)};
}

void AuthenticationViewModel::finishAuthentication() {
    ServiceRegistry::shared().get<RootConfigurationManagerKey>()->clean();
    // Errors in this block are only logged: the request is completed whether or not the domain
    // could be named or its manager told.
    try {
        auto domain = currentDomain();
        if (auto manager =
                ServiceRegistry::shared().get<FileProviderDomainManagerKey>()->managerForDomain(domain)) {
            try {
                manager->signalErrorResolved(
                    fp::fileProviderError(fp::FileProviderErrorCode::notAuthenticated));
            } catch (const std::exception& error) {
                logger.error(std::string("The host did not take the resolution: ") + error.what());
            }
        }
    } catch (const std::exception& error) {
        logger.error(std::string("Cannot name the domain to resume: ") + error.what());
    }
    std::weak_ptr<AuthenticationViewModel> weak = weak_from_this();
    application->async([weak] {
        auto self = weak.lock();
        if (!self || self->requestEnded_) return;
        self->requestEnded_ = true;
        // With ProcessActionExtensionContext, this call queues step A, the async below queues the
        // announcement B, and A then queues the exit C. On one event queue they run as A, B, C, so
        // the announcement precedes the exit.
        self->extensionContext->completeRequest();
        // After the request is complete, and only while the sheet still exists.
        self->application->async([weak] {
            if (auto model = weak.lock()) model->postAuthStatusDidChange();
        });
    });
}

void AuthenticationViewModel::postAuthStatusDidChange() {
    try {
        distributedNotificationCenter->post(notification::authStatusDidChange());
    } catch (const std::exception& error) {
        logger.error(std::string("Cannot announce the sign-in: ") + error.what());
    }
}

}  // namespace tessel
