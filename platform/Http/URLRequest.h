#pragma once
// A request as the caller prepares it, and the response head the server answered with.

#include <optional>
#include <string>
#include <utility>

#include "Http/HTTPHeaders.h"

namespace platform::http {

struct URLRequest {
    URLRequest() = default;
    explicit URLRequest(std::string url, std::string method = "GET")
        : url(std::move(url)), method(std::move(method)) {}

    std::string url;  // parsed when the request is sent; a text that is no URL fails the request
    std::string method = "GET";
    HTTPHeaders headers;
    std::string body;
    // Seconds a transfer may go without moving a byte (connecting included); absent means the
    // session's own interval.
    std::optional<double> timeoutInterval;
};

struct HTTPURLResponse {
    std::string url;
    long statusCode = 0;
    HTTPHeaders headers;

    // The media type of "Content-Type" without parameters, in lower case; empty when absent.
    std::string mimeType() const;
};

}  // namespace platform::http
