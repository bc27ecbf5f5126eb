/*
 * Answers a failed request through its completion exactly once: with a delay that doubles with the
 * request's own retry count, or with a refusal.
 */
#include "Utils/ErrorCode429Retrier.h"

#include <cmath>

#include "Http/Request.h"
#include "Utils/ErrorClassification.h"

namespace tessel {

void ErrorCode429Retrier::retry(platform::http::Request& request, platform::http::Session&,
                                const platform::foundation::Error& error,
                                std::function<void(platform::http::RetryResult)> completion) {
    unsigned n = request.retryCount();
    // Count 0 waits 2^0 = 1 second, count 3 waits 8, count 4 is refused.
    if (n <= 3 && shouldRetry(error))
        return completion(platform::http::RetryResult::retryAfter(std::pow(2.0, static_cast<double>(n))));
    completion(platform::http::RetryResult::doNotRetry());
}

}  // namespace tessel
