#pragma once
// The partner's push settings. We hold no certificate or key of our own and send no push: these
// are the service's values, carried only. The password, key and token stay secret texts.

#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/Duration.h"
#include "Domain/Partner/SecretText.h"

namespace tessel {

struct PushApple {
    SecretText apnCertificatePassword;
    std::string apnCertificatePath;
    std::string apnHost;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("apnCertificatePassword", &PushApple::apnCertificatePassword),
                          required("apnCertificatePath", &PushApple::apnCertificatePath),
                          required("apnHost", &PushApple::apnHost)};
    }
};

struct PushGoogle {
    SecretText apiKey;
    SecretText healthToken;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("apiKey", &PushGoogle::apiKey),
                          required("healthToken", &PushGoogle::healthToken)};
    }
};

struct Push {
    PushApple apple;
    PushGoogle google;
    Duration ttl;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("apple", &Push::apple), required("google", &Push::google),
                          required("ttl", &Push::ttl)};
    }
};

}  // namespace tessel
