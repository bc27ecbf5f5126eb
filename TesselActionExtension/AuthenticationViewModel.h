#pragma once
// The model of the sign-in sheet: reacts to each outcome of the sheet's sign-in. Success
// refreshes the cached configuration, tells the domain's host that the not-authenticated error
// is resolved, completes the request and then announces the sign-in to the other programs; a
// cancelled or failed sign-in cancels the request with the user-cancelled error.
//
// Lives on the main thread. The request ends exactly once: whatever comes after its end (a
// sign-in that succeeds after Cancel, a second outcome) changes nothing.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "DI/ServiceRegistry.h"
#include "Domain/Account/GetUserMailUseCase.h"
#include "FileProvider/ActionExtensionContext.h"
#include "FileProvider/Domain.h"
#include "Ipc/NotificationCenter.h"
#include "Logger/TesselLogger.h"
#include "Managers/ApplicationKey.h"

namespace tessel {

class AuthenticationViewModel : public std::enable_shared_from_this<AuthenticationViewModel> {
public:
    AuthenticationViewModel(std::shared_ptr<platform::ipc::NotificationCenter> distributedNotificationCenter,
                            std::shared_ptr<platform::fileprovider::ActionExtensionContext> extensionContext);
    ~AuthenticationViewModel();

    bool isLoggedIn() const { return isLoggedIn_; }
    // Every assignment reacts, whether or not the value changes.
    void setIsLoggedIn(bool value);
    // The user's Cancel: the request is cancelled with the user-cancelled error.
    void cancel();

    // The e-mail address the domain was registered under: the one account that may sign in here.
    // None when the domain is not registered.
    std::optional<std::string> expectedAccount() const;

    // Runs the steps after a successful sign-in; they block on the network, so this runs off
    // the main thread and the request ends on it afterwards.
    void finishAuthentication();
    // The domain as registered: its identifier and the signed-in user's e-mail address.
    platform::fileprovider::Domain currentDomain(std::stop_token stop = {});
    void postAuthStatusDidChange();

    bool requestEnded() const { return requestEnded_; }

private:
    void cancelRequest();

    TesselLogger logger{"AuthenticationViewModel"};
    Injected<GetUserMailUseCase> getUserMailUseCase;
    std::shared_ptr<platform::ipc::NotificationCenter> distributedNotificationCenter;
    std::shared_ptr<platform::fileprovider::ActionExtensionContext> extensionContext;
    Injected<ApplicationKey> application;
    bool isLoggedIn_ = false;
    bool requestEnded_ = false;
    bool finishing_ = false;
    std::jthread worker_;
};

}  // namespace tessel
