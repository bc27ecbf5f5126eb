#pragma once
// A provisioning login of the partner, with its password as the service masks it. We never read
// either; the password stays a secret text all the same, so it cannot reach a log.

#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/SecretText.h"

namespace tessel {

struct ProvisioningCredentials {
    std::string login;
    SecretText maskedPassword;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("login", &ProvisioningCredentials::login),
                          required("maskedPassword", &ProvisioningCredentials::maskedPassword)};
    }
};

}  // namespace tessel
