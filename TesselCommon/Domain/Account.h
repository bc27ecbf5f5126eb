#pragma once
// The user's account from GET "/account", with its disk quota. It carries a password, a key and
// a payment card: it has no text form on purpose, so none of them can reach a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/DiskQuota.h"
#include "Domain/PaymentCard.h"

namespace tessel {

struct Account {
    std::optional<std::string> accountType;
    std::optional<std::string> address;
    std::optional<std::string> city;
    std::optional<std::string> company;
    std::optional<std::string> country;
    std::optional<DiskQuota> diskQuotaDTX;
    std::optional<std::string> email;
    std::optional<std::string> expirationDate;  // kept as received
    std::optional<std::string> firstName;
    std::optional<std::string> industry;
    std::optional<std::string> key;
    std::optional<std::string> lastName;
    std::optional<std::string> marketingProductCode;
    std::optional<std::string> offer;
    std::optional<std::string> password;
    std::optional<PaymentCard> paymentCard;
    std::optional<std::string> phoneNumber;
    std::optional<std::int64_t> userID;  // "userID" here, "userId" in the root configuration
    std::optional<std::string> zipCode;
    std::optional<std::string> familyMemberRole;
    std::optional<bool> suspended;

    // First name, one blank, last name; the blank is always there and nothing is trimmed.
    std::string fullname() const { return firstName.value_or("") + " " + lastName.value_or(""); }

    bool operator==(const Account&) const = default;

    static constexpr auto codingFields() {
        using A = Account;
        return std::tuple{
            coding::optional("accountType", &A::accountType),
            coding::optional("address", &A::address),
            coding::optional("city", &A::city),
            coding::optional("company", &A::company),
            coding::optional("country", &A::country),
            coding::optional("diskQuotaDTX", &A::diskQuotaDTX),
            coding::optional("email", &A::email),
            coding::optional("expirationDate", &A::expirationDate),
            coding::optional("firstName", &A::firstName),
            coding::optional("industry", &A::industry),
            coding::optional("key", &A::key),
            coding::optional("lastName", &A::lastName),
            coding::optional("marketingProductCode", &A::marketingProductCode),
            coding::optional("offer", &A::offer),
            coding::optional("password", &A::password),
            coding::optional("paymentCard", &A::paymentCard),
            coding::optional("phoneNumber", &A::phoneNumber),
            coding::optional("userID", &A::userID),
            coding::optional("zipCode", &A::zipCode),
            coding::optional("familyMemberRole", &A::familyMemberRole),
            coding::optional("suspended", &A::suspended),
        };
    }
};

}  // namespace tessel
