/*
 * Builds the client's errors through named factories that all end in one private constructor,
 * which hands the kind to the base class as its code and keeps the status code beside it.
 */
#include "Http/HttpError.h"

#include <utility>

namespace platform::http {

HttpError::HttpError(Kind kind, std::string description, std::optional<std::int64_t> responseCode,
                     std::shared_ptr<const foundation::Error> underlying)
    : foundation::Error(kHttpErrorDomain, static_cast<std::int64_t>(kind), std::move(description),
                        std::move(underlying)),
      kind_(kind),
      responseCode_(responseCode) {}

HttpError HttpError::responseValidationFailed(std::int64_t statusCode) {
    return HttpError(Kind::responseValidationFailed,
                     "Response status code was unacceptable: " + std::to_string(statusCode) + ".", statusCode,
                     nullptr);
}

HttpError HttpError::explicitlyCancelled() {
    return HttpError(Kind::explicitlyCancelled, "Request explicitly cancelled.", std::nullopt, nullptr);
}

HttpError HttpError::sessionTaskFailed(std::shared_ptr<const foundation::Error> underlying) {
    std::string description = "Session task failed with error: ";
    // Null is accepted and reads as "unknown"; the text is taken here, before the pointer is moved
    // into the error.
    description += underlying ? underlying->description() : std::string("unknown");
    return HttpError(Kind::sessionTaskFailed, std::move(description), std::nullopt, std::move(underlying));
}

HttpError HttpError::sessionTaskFailed(const foundation::Error& underlying) {
    // The new error holds a clone, since the caller's object may end sooner.
    return sessionTaskFailed(underlying.clone());
}

HttpError HttpError::other(std::string description) {
    return HttpError(Kind::other, std::move(description), std::nullopt, nullptr);
}

std::shared_ptr<const foundation::Error> HttpError::clone() const {
    // Copying as HttpError keeps the kind and status code, which a copy of the base class would
    // lose.
    return std::make_shared<HttpError>(*this);
}

}  // namespace platform::http
