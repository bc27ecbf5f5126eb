#pragma once
// Codes of URL-loading errors (domain kURLErrorDomain). The transfer layer reports connection
// failures with these codes, and the shared predicates classify errors by them.

#include <cstdint>
#include <string>

#include "Foundation/Error.h"

namespace platform::foundation {

namespace urlerror {
inline constexpr std::int64_t kUnknown = -1;
inline constexpr std::int64_t kCancelled = -999;
inline constexpr std::int64_t kBadURL = -1000;
inline constexpr std::int64_t kTimedOut = -1001;
inline constexpr std::int64_t kUnsupportedURL = -1002;
inline constexpr std::int64_t kCannotFindHost = -1003;
inline constexpr std::int64_t kCannotConnectToHost = -1004;
inline constexpr std::int64_t kNetworkConnectionLost = -1005;
inline constexpr std::int64_t kDNSLookupFailed = -1006;
inline constexpr std::int64_t kHTTPTooManyRedirects = -1007;
inline constexpr std::int64_t kResourceUnavailable = -1008;
inline constexpr std::int64_t kNotConnectedToInternet = -1009;
inline constexpr std::int64_t kBadServerResponse = -1011;
inline constexpr std::int64_t kUserAuthenticationRequired = -1013;
inline constexpr std::int64_t kZeroByteResource = -1014;
inline constexpr std::int64_t kCannotDecodeContentData = -1016;
inline constexpr std::int64_t kCannotParseResponse = -1017;
inline constexpr std::int64_t kFileDoesNotExist = -1100;
inline constexpr std::int64_t kDataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t kSecureConnectionFailed = -1200;
inline constexpr std::int64_t kServerCertificateUntrusted = -1202;
inline constexpr std::int64_t kCannotCreateFile = -3000;
inline constexpr std::int64_t kCannotWriteToFile = -3003;
}  // namespace urlerror

// A URL-loading error with one of the codes above.
inline Error makeURLError(std::int64_t code, std::string description = {}) {
    return Error(kURLErrorDomain, code, std::move(description));
}

inline bool isURLError(const Error& error) noexcept {
    return error.domain() == kURLErrorDomain;
}

}  // namespace platform::foundation
