/*
 * Sorts a failed request into one of three outcomes: returned bare, mapped but unreported, or
 * mapped and reported, the last also ending the session for an invalid user. throwError then turns
 * the resulting pointer back into a typed exception.
 */
#include "Utils/NetworkErrorUtil.h"

#include "Auth/AuthService.h"
#include "DI/ServiceRegistry.h"
#include "Foundation/URLError.h"
#include "Http/HttpError.h"
#include "Managers/HTTPSession.h"
#include "Utils/AuthenticationRequestInterceptor.h"
#include "Utils/CommonError.h"
#include "Utils/RemoteLogUtil.h"

namespace tessel {

namespace urlerror = platform::foundation::urlerror;
using platform::http::HttpError;

bool isTimedOutOrOffline(const platform::foundation::Error& e) {
    return platform::foundation::isURLError(e) &&
           (e.code() == urlerror::kNotConnectedToInternet || e.code() == urlerror::kTimedOut);
}

ErrorPtr handleRequestFailure(const ErrorPtr& error,
                              const std::optional<platform::http::HTTPURLResponse>& response,
                              const std::string& label) {
    auto* http = dynamic_cast<const HttpError*>(error.get());
    const auto& underlying = http ? http->underlyingError() : nullptr;
    // Leaves before the mapping and the report; the caller gets the URL error itself, without its
    // HttpError wrapper.
    if (underlying && isTimedOutOrOffline(*underlying)) return underlying;

    // The mapping reads response headers, so a failure without a response keeps its original
    // error.
    ErrorPtr reported =
        response ? AuthenticationRequestInterceptor::commonError(response->headers, error) : error;
    bool cancelled =
        http && (http->kind() == HttpError::Kind::explicitlyCancelled ||
                 (underlying && underlying->is(platform::foundation::kURLErrorDomain, urlerror::kCancelled)));
    if (cancelled) return reported;

    // The report describes the original error, not the mapped one.
    RemoteLogUtil::recordFailedRequest(RemoteLogUtil::reportName(label), error->description());
    auto* common = dynamic_cast<const CommonError*>(reported.get());
    if (common && common->isInvalidUser()) {
        cancelAllSessionTasks();
        Injected<AuthServiceKey>()->onInvalidUserError();
    }
    return reported;
}

void throwError(const ErrorPtr& error) {
    // Throwing through the base pointer would slice the object to Error, so each derived type that
    // callers catch needs its own line here.
    if (auto* e = dynamic_cast<const HttpError*>(error.get())) throw *e;
    if (auto* e = dynamic_cast<const CommonError*>(error.get())) throw *e;
    if (auto* e = dynamic_cast<const platform::foundation::CancellationError*>(error.get())) throw *e;
    if (error) throw *error;
    throw platform::foundation::Error("std", 0, "unknown error");
}

}  // namespace tessel
