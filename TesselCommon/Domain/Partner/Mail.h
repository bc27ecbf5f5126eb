#pragma once
// The partner's mail senders and support address, carried as the service sends them (nothing
// checks that they are addresses).

#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Mail {
    std::optional<std::string> senderEmail;
    std::optional<std::string> senderName;
    std::optional<std::string> supportEmail;

    static constexpr auto codingFields() {
        using coding::optional;
        return std::tuple{optional("senderEmail", &Mail::senderEmail),
                          optional("senderName", &Mail::senderName),
                          optional("supportEmail", &Mail::supportEmail)};
    }
};

}  // namespace tessel
