#pragma once
// The shared questions every caught error answers: its HTTP status, whether it means a missing
// item, a retry, a folder-name clash, an unreachable server, a cancellation or a sign-out; and
// the error handed to the File Provider host for it. Callers classify errors only through these,
// never by message text.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "FileProvider/ItemIdentifier.h"
#include "Foundation/Error.h"

namespace tessel {

using ErrorPtr = std::shared_ptr<const platform::foundation::Error>;

// The status of an HTTP client error whose response failed status validation; absent otherwise.
std::optional<std::int64_t> getHttpCode(const platform::foundation::Error& error);
// HTTP 400 or 404, CommonError::noItem, or File Provider -1005.
bool noSuchItem(const platform::foundation::Error& error);
// File Provider -2010.
bool isExcludedFromSync(const platform::foundation::Error& error);
// HTTP 429.
bool shouldRetry(const platform::foundation::Error& error);
// CommonError::existingFolderName, or HTTP 400.
bool existingFolderName(const platform::foundation::Error& error);
// URL error -1009 or -1001 (bare, or wrapped by the HTTP client), or File Provider -1004.
bool serverUnreachable(const platform::foundation::Error& error);
// The HTTP client's explicit cancellation or a cancelled task; a URL error -999 is not.
bool isCancelled(const platform::foundation::Error& error);
// HTTP 401 or 403, or File Provider -1000.
bool notAuthenticated(const platform::foundation::Error& error);

// The error the File Provider host expects for `error`; `identifier` names the item the
// request was about, when there is one. Never loses the original: an error no rule names comes
// back as the Cocoa error 4101 carrying it as its underlying error.
ErrorPtr toExtensionError(
    const platform::foundation::Error& error,
    const std::optional<platform::fileprovider::ItemIdentifier>& identifier = std::nullopt);

// The same questions of a caught exception of any type (an exception that is no error object is
// an error of the "std" domain, which answers false to each and maps to 4101).
std::optional<std::int64_t> getHttpCode(const std::exception_ptr& error);
bool noSuchItem(const std::exception_ptr& error);
bool isExcludedFromSync(const std::exception_ptr& error);
bool shouldRetry(const std::exception_ptr& error);
bool existingFolderName(const std::exception_ptr& error);
bool serverUnreachable(const std::exception_ptr& error);
bool isCancelled(const std::exception_ptr& error);
bool notAuthenticated(const std::exception_ptr& error);
ErrorPtr toExtensionError(
    const std::exception_ptr& error,
    const std::optional<platform::fileprovider::ItemIdentifier>& identifier = std::nullopt);

}  // namespace tessel
