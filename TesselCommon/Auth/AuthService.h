#pragma once
// What the request client needs of the authentication service: refreshing the token when a
// request met an expired one, and signing the user out when the service refuses the user or
// the device.

#include <functional>
#include <memory>

#include "Foundation/Error.h"

namespace tessel {

class AuthenticationRequestInterceptorDelegate {
public:
    virtual ~AuthenticationRequestInterceptorDelegate() = default;
    // Starts refreshing and returns at once; `completion` runs exactly once, with null on success.
    virtual void refreshAuthToken(std::function<void(std::shared_ptr<const platform::foundation::Error>)> completion) = 0;
};

class AuthService : public AuthenticationRequestInterceptorDelegate {
public:
    // Drops the stored token and posts ".authStatusDidChange". Never fails.
    virtual void onInvalidUserError() = 0;
};

struct AuthServiceKey {
    using Value = AuthService;
    static std::shared_ptr<AuthService> liveValue();
};

}  // namespace tessel
