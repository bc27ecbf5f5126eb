#pragma once
// The one error type of the fake's handlers: an HTTP status with the service's optional
// "x-error-code" and "www-authenticate" values, turned into a response by the route wrapper.

#include <stdexcept>
#include <string>

namespace fakeservice {

// Service codes the client maps to its own error cases.
inline constexpr const char* kBanishedDevice = "00217";
inline constexpr const char* kExistingFolderName = "00402";
inline constexpr const char* kInvalidFolderName = "00428";

struct ApiError : std::runtime_error {
    ApiError(int status, std::string message, std::string code = {}, std::string wwwAuthenticate = {})
        : std::runtime_error(message),
          status(status),
          code(std::move(code)),
          wwwAuthenticate(std::move(wwwAuthenticate)) {}

    int status;
    std::string code;
    std::string wwwAuthenticate;
};

}  // namespace fakeservice
