#pragma once
// The payment card of the account. It holds a card number: it has no text form on purpose, so
// that no log line or description can show it.

#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct PaymentCard {
    std::optional<std::string> expiration;
    std::optional<std::string> number;
    std::optional<std::string> type;

    bool operator==(const PaymentCard&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::optional("expiration", &PaymentCard::expiration),
            coding::optional("number", &PaymentCard::number),
            coding::optional("type", &PaymentCard::type),
        };
    }
};

}  // namespace tessel
