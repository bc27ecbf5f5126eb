#pragma once
// The one failure path of the REST performers: offline and timed-out errors pass through bare,
// cancellations pass without a report, every other failure is reported, mapped to CommonError
// from the service's error headers, and an invalid user or device cancels every request and
// signs the user out.

#include <memory>
#include <optional>
#include <string>

#include "Foundation/Error.h"
#include "Http/URLRequest.h"

namespace tessel {

using ErrorPtr = std::shared_ptr<const platform::foundation::Error>;

// The error the performer fails with.
ErrorPtr handleRequestFailure(const ErrorPtr& error,
                              const std::optional<platform::http::HTTPURLResponse>& response,
                              const std::string& label);

bool isTimedOutOrOffline(const platform::foundation::Error& urlError);

// Throws `error` as its own type, so callers catch it as what it is.
[[noreturn]] void throwError(const ErrorPtr& error);

}  // namespace tessel
