#pragma once
// The settings of the partner's web site. `publicIp` stays text and `port` any integer: we only
// carry them.

#include <cstdint>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Site {
    std::string akamaiFFUHost;
    std::string baseHref;
    std::int64_t port = 0;
    std::string publicIp;
    std::string shortenerUrl;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("akamaiFFUHost", &Site::akamaiFFUHost),
                          required("baseHref", &Site::baseHref), required("port", &Site::port),
                          required("publicIp", &Site::publicIp),
                          required("shortenerUrl", &Site::shortenerUrl)};
    }
};

}  // namespace tessel
