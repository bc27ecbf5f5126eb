#pragma once
// The partner's web addresses, each in French and Portuguese. Only `support` and `upgrade` are
// read; the texts are not examined here: whether one forms a URL is its reader's decision.

#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct LocaliseUrl {
    std::optional<std::string> fr;
    std::optional<std::string> pt;

    static constexpr auto codingFields() {
        using coding::optional;
        return std::tuple{optional("fr", &LocaliseUrl::fr), optional("pt", &LocaliseUrl::pt)};
    }
};

// The text to build the address from: the French one when present, otherwise the Portuguese one.
// A present French text wins even when it turns out to form no URL.
inline const std::optional<std::string>& preferredText(const LocaliseUrl& url) {
    return url.fr ? url.fr : url.pt;
}

struct Urls {
    std::optional<LocaliseUrl> tos;
    std::optional<LocaliseUrl> renew;
    std::optional<LocaliseUrl> support;
    std::optional<LocaliseUrl> upgrade;
    std::optional<LocaliseUrl> roadmap;
    std::optional<LocaliseUrl> subscription;
    std::optional<LocaliseUrl> forgottenPassword;
    std::optional<LocaliseUrl> installation;
    std::optional<LocaliseUrl> faq;

    static constexpr auto codingFields() {
        using coding::optional;
        return std::tuple{optional("tos", &Urls::tos),
                          optional("renew", &Urls::renew),
                          optional("support", &Urls::support),
                          optional("upgrade", &Urls::upgrade),
                          optional("roadmap", &Urls::roadmap),
                          optional("subscription", &Urls::subscription),
                          optional("forgottenPassword", &Urls::forgottenPassword),
                          optional("installation", &Urls::installation),
                          optional("faq", &Urls::faq)};
    }
};

}  // namespace tessel
