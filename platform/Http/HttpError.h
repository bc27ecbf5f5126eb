#pragma once
// The error the HTTP client reports: a response whose status failed validation, an explicit
// cancellation, a transfer that failed with an underlying (usually URL-loading) error, or another
// client-side failure. It has a domain of its own, so a wrapped URL error is not mistaken for a
// bare one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Error.h"

namespace platform::http {

inline constexpr const char* kHttpErrorDomain = "platform.http.HttpError";

class HttpError final : public foundation::Error {
public:
    // The kind is also the error's code in kHttpErrorDomain.
    enum class Kind : std::int64_t {
        responseValidationFailed = 1,
        explicitlyCancelled = 2,
        sessionTaskFailed = 3,
        other = 4,
    };

    // A response whose status code is outside the accepted range (200 to 299).
    static HttpError responseValidationFailed(std::int64_t statusCode);
    // The request was cancelled by its owner.
    static HttpError explicitlyCancelled();
    // The transfer failed; `underlying` is the transport's error (a URL error, for example).
    static HttpError sessionTaskFailed(std::shared_ptr<const foundation::Error> underlying);
    static HttpError sessionTaskFailed(const foundation::Error& underlying);
    // Any other failure of the client (an address that cannot be formed, a body that cannot be
    // encoded, ...), described in text for logs only.
    static HttpError other(std::string description);

    Kind kind() const noexcept { return kind_; }
    // The status code of a failed validation; absent for every other kind.
    std::optional<std::int64_t> responseCode() const noexcept { return responseCode_; }
    // The transport's error of a failed transfer; null for every other kind.
    const std::shared_ptr<const foundation::Error>& underlyingError() const noexcept { return underlying(); }

    std::shared_ptr<const foundation::Error> clone() const override;

private:
    HttpError(Kind kind, std::string description, std::optional<std::int64_t> responseCode,
              std::shared_ptr<const foundation::Error> underlying);

    Kind kind_;
    std::optional<std::int64_t> responseCode_;
};

}  // namespace platform::http
