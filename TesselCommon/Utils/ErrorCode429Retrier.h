#pragma once
// Retries a request the service refused with 429 (too many requests) after 1, 2, 4 and 8
// seconds, then lets it fail; every other failure passes at once.

#include "Http/RequestInterceptor.h"

namespace tessel {

class ErrorCode429Retrier final : public platform::http::RequestRetrier {
public:
    void retry(platform::http::Request& request, platform::http::Session& session,
               const platform::foundation::Error& error,
               std::function<void(platform::http::RetryResult)> completion) override;
};

}  // namespace tessel
