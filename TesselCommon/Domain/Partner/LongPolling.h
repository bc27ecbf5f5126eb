#pragma once
// The partner's long-polling timings. None of our own intervals or time-outs is taken from them.

#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/Duration.h"

namespace tessel {

struct LongPolling {
    Duration retryAfter;
    Duration timeout;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("retryAfter", &LongPolling::retryAfter),
                          required("timeout", &LongPolling::timeout)};
    }
};

}  // namespace tessel
