/*
 * Describes the document as a tree of records, with Partner at the root and ConfigPartner holding
 * one member per section. Partner::decode turns a response body into that tree and Partner::encode
 * turns a tree back into text. Both are guided by the codingFields lists, which name the JSON key
 * for each member and say whether it is required. Sections come from their own headers and bring
 * their own lists, so a rule set deep in one of them decides whether the whole document is
 * accepted.
 */
#pragma once
// The partner configuration document: the body of GET "/partner/properties". Only the support and
// upgrade addresses are read, yet the whole tree is decoded strictly, because a malformed member
// anywhere means the document is not what we expect, and then none of it is trusted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/Authentication.h"
#include "Domain/Partner/Billing.h"
#include "Domain/Partner/Client.h"
#include "Domain/Partner/ConfigPartnerFile.h"
#include "Domain/Partner/Debug.h"
#include "Domain/Partner/Device.h"
#include "Domain/Partner/LongPolling.h"
#include "Domain/Partner/Mail.h"
#include "Domain/Partner/Notifications.h"
#include "Domain/Partner/Products.h"
#include "Domain/Partner/ProvisioningCredentials.h"
#include "Domain/Partner/Push.h"
#include "Domain/Partner/Security.h"
#include "Domain/Partner/Share.h"
#include "Domain/Partner/Site.h"
#include "Domain/Partner/Theme.h"
#include "Domain/Partner/Urls.h"

namespace tessel {

// Only applicationName is required, so {"applicationName": "x"} is a complete configuration. An
// optional section may be absent, but one that is present must meet its own rules: a longPolling
// object with `timeout` and no `retryAfter` fails the whole document, not just that section.
struct ConfigPartner {
    std::string applicationName;
    std::optional<Mail> mail;
    std::optional<Client> client;
    std::optional<Urls> urls;
    std::optional<Authentication> authentication;
    std::optional<Theme> theme;
    std::optional<ConfigPartnerFile> file;
    std::optional<Billing> billing;
    std::optional<Debug> debug;
    std::optional<Device> device;
    // Carried as text; nothing in this record opens or checks the path.
    std::optional<std::string> firebaseCredentialsPath;
    std::optional<LongPolling> longPolling;
    std::optional<Notifications> notifications;
    std::optional<Products> products;
    std::optional<ProvisioningCredentials> provisioningCredentials;
    std::optional<Push> push;
    // Being optional, an absent number stays distinct from a number sent as 0.
    std::optional<std::int64_t> reseller;
    std::optional<Security> security;
    std::optional<Share> share;
    std::optional<Site> site;
    std::optional<std::int64_t> subscription;  // a number, unrelated to the `subscription` address
    std::optional<std::int64_t> supervisorWorkspace;
    std::optional<std::string> workspaceName;

    // The quoted names are the keys on the wire and the pointers are the members they fill.
    // Renaming a member is harmless while its text stays the same, but changing the text changes
    // what is read and written.
    static constexpr auto codingFields() {
        using coding::optional;
        using C = ConfigPartner;
        return std::tuple{coding::required("applicationName", &C::applicationName),
                          optional("mail", &C::mail),
                          optional("client", &C::client),
                          optional("urls", &C::urls),
                          optional("authentication", &C::authentication),
                          optional("theme", &C::theme),
                          optional("file", &C::file),
                          optional("billing", &C::billing),
                          optional("debug", &C::debug),
                          optional("device", &C::device),
                          optional("firebaseCredentialsPath", &C::firebaseCredentialsPath),
                          optional("longPolling", &C::longPolling),
                          optional("notifications", &C::notifications),
                          optional("products", &C::products),
                          optional("provisioningCredentials", &C::provisioningCredentials),
                          optional("push", &C::push),
                          optional("reseller", &C::reseller),
                          optional("security", &C::security),
                          optional("share", &C::share),
                          optional("site", &C::site),
                          optional("subscription", &C::subscription),
                          optional("supervisorWorkspace", &C::supervisorWorkspace),
                          optional("workspaceName", &C::workspaceName)};
    }
};

// Both members are optional, so {} decodes to a Partner with neither. Readers must test `config`
// before reaching for anything inside it.
struct Partner {
    std::optional<ConfigPartner> config;
    std::optional<std::string> id;

    static constexpr auto codingFields() {
        using coding::optional;
        return std::tuple{optional("config", &Partner::config), optional("id", &Partner::id)};
    }

    // The whole document from a response body, or a DecodingError; there is no partial result.
    static Partner decode(std::string_view body);
    // Uses the same field lists as decode, so a key changed there changes in both directions.
    static std::string encode(const Partner& partner);
};

}  // namespace tessel
