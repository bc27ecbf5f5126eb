// The partner configuration document as a whole: every branch decodes and encodes back to the
// same shape, one malformed member anywhere fails the whole document, and absent or undeclared
// members never do.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "Domain/Partner/Partner.h"
#include "PartnerFixture.h"
#include "PartnerTestSupport.h"

namespace tessel {
namespace {

using testing::decodingFailure;
using testing::fullPartnerDocument;
using testing::Json;
using testing::patched;

// Sends documents through Partner's text interface and compares the results as parsed JSON, so
// spacing does not count. The success path decodes a full document, inspects samples from its
// branches and encodes it again with this helper. The failure path takes the same full document,
// changes one place per row with patched, and compares the path that decodingFailure reports. A
// third table uses the same patches for changes that must be tolerated and inspects the decoded
// result. The fixture document is the common baseline, so changing one of its values can affect
// expectations in several tests.
Json roundTrip(const Json& document) {
    return Json::parse(Partner::encode(Partner::decode(document.dump())));
}

// Two checks complement each other. The sampled fields prove that values land in the right
// members, which a round trip alone would miss if decoding and encoding swapped two keys in the
// same way. The round trip then covers the members not sampled here.
TEST(PartnerDocumentTest, EveryBranchDecodesAndEncodesBackUnchanged) {
    const auto document = fullPartnerDocument();
    const auto partner = Partner::decode(document.dump());

    // Must be fatal: the next line binds a reference to the content of this optional.
    ASSERT_TRUE(partner.config.has_value());
    const auto& config = *partner.config;
    EXPECT_EQ(partner.id, "partner-42");
    EXPECT_EQ(config.applicationName, "Lumora");
    EXPECT_EQ(config.urls->support->fr, "https://example.com/fr/support");
    EXPECT_EQ(config.urls->upgrade->pt, "https://example.com/pt/upgrade");
    EXPECT_EQ(config.site->port, 443);
    EXPECT_EQ(config.products->monthlyProvisionning, (std::vector<std::int64_t>{100, 200}));
    // One hour needs the high half: 3600 × 10^18 attoseconds is 195 × 2^64 + 2884905626637434880,
    // so the document carries it as those two halves and not as a number of seconds.
    EXPECT_EQ(config.authentication->tokenDuration, Duration::seconds(3600));
    // A negative interval is legal in the document; its high half is −1.
    EXPECT_EQ(config.security->attemptInterval, Duration::seconds(-1));
    EXPECT_EQ(config.security->trustedAddresses.at(0).info.allAddresses.at(1), "10.0.0.2");
    EXPECT_EQ(config.notifications->accountExpired.at(0).units.at(0).duration, Duration::seconds(86400));
    // The second unit has no duration, so the fixture covers both the present and the absent form
    // of this optional member within one list.
    EXPECT_FALSE(config.notifications->accountExpired.at(0).units.at(1).duration.has_value());
    EXPECT_EQ(config.push->google.healthToken.value(), "health-token-def");
    EXPECT_EQ(config.reseller, -7);

    // Every key is written back under its exact spelling, nothing added, nothing lost.
    EXPECT_EQ(roundTrip(document), document);
}

// Null and missing are the same on input, and neither is written back. In the null members row,
// support vanishes while upgrade stays with only its pt key, so pruning works member by member and
// does not drop a parent that still has content. Keys match by exact case: ApplicationName is
// dropped as undeclared and does not replace applicationName.
TEST(PartnerDocumentTest, AbsentMembersAreLeftOutWhenEncoding) {
    const struct {
        const char* name;
        const char* input;
        const char* encoded;
    } cases[] = {
        {"empty document", "{}", "{}"},
        {"application name only", R"({"config": {"applicationName": ""}})",
         R"({"config": {"applicationName": ""}})"},
        {"null members", R"({"id": null, "config": {"applicationName": "A", "reseller": null, "mail": null,
                               "urls": {"support": null, "upgrade": {"fr": null, "pt": "p"}}}})",
         R"({"config": {"applicationName": "A", "urls": {"upgrade": {"pt": "p"}}}})"},
        {"authentication with only external", R"({"config": {"applicationName": "A",
                                                   "authentication": {"external": true}}})",
         R"({"config": {"applicationName": "A", "authentication": {"external": true}}})"},
        {"theme without its optional keys",
         R"({"config": {"applicationName": "A", "theme": {"primaryColor": "a", "primaryColorR": "1",
             "primaryColorG": "2", "primaryColorB": "3", "secondaryColor": "b", "secondaryColorR": "4",
             "secondaryColorG": "5", "secondaryColorB": "6", "topbarBgColor": null}}})",
         R"({"config": {"applicationName": "A", "theme": {"primaryColor": "a", "primaryColorR": "1",
             "primaryColorG": "2", "primaryColorB": "3", "secondaryColor": "b", "secondaryColorR": "4",
             "secondaryColorG": "5", "secondaryColorB": "6"}}})"},
        {"undeclared keys are not carried", R"({"extra": 1, "config": {"applicationName": "A",
                                                 "ApplicationName": "B", "device": {"maxCount": 1, "x": []}}})",
         R"({"config": {"applicationName": "A", "device": {"maxCount": 1}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares parsed values, so the line breaks and spacing of the table's texts have no
        // effect.
        EXPECT_EQ(roundTrip(Json::parse(c.input)), Json::parse(c.encoded));
    }
}

// Types are strict in each row: a text of digits is no number, 0 and 1 are no booleans, and 2.5 is
// no whole number. The path shows how far decoding got. A client platform given as bare text is
// reported at config.client.mac, but one given as an empty object is reported deeper, at
// config.client.web.url. An empty object is reported at a single missing member, so changing the
// order in which a record's members are read can change these expected paths.
TEST(PartnerDocumentTest, OneMalformedMemberAnywhereFailsTheWholeDocument) {
    const struct {
        const char* name;
        const char* pointer;
        // A nullptr in the table becomes a present JSON null, not an absent optional. That keeps a
        // null member and a removed one apart: applicationName is tried both ways and must fail at
        // the same path.
        std::optional<Json> value;  // absent: the key is removed
        const char* path;           // where the failure is reported
    } cases[] = {
        {"application name missing", "/config/applicationName", std::nullopt, "config.applicationName"},
        {"application name null", "/config/applicationName", nullptr, "config.applicationName"},
        {"application name a number", "/config/applicationName", 1, "config.applicationName"},
        {"id not a text", "/id", 42, "id"},
        {"config not an object", "/config", "config", "config"},
        {"reseller a text of digits", "/config/reseller", "12", "config.reseller"},
        {"subscription fractional", "/config/subscription", 2.5, "config.subscription"},
        {"mail a text", "/config/mail", "help@example.com", "config.mail"},
        {"a localised address a number", "/config/urls/support/fr", 3, "config.urls.support.fr"},
        {"a client platform without url", "/config/client/web", Json::object(), "config.client.web.url"},
        {"a client platform a bare text", "/config/client/mac", "https://example.com/mac",
         "config.client.mac"},
        {"site without port", "/config/site/port", std::nullopt, "config.site.port"},
        {"site port a text of digits", "/config/site/port", "443", "config.site.port"},
        {"a product figure fractional", "/config/products/monthlyProvisionning/1", 1.5,
         "config.products.monthlyProvisionning[1]"},
        {"a product list not an array", "/config/products/unlimited", 5, "config.products.unlimited"},
        {"credentials without the password", "/config/provisioningCredentials/maskedPassword", std::nullopt,
         "config.provisioningCredentials.maskedPassword"},
        {"a colour component a number", "/config/theme/primaryColorR", 255, "config.theme.primaryColorR"},
        {"hideShareModule as 1", "/config/theme/hideShareModule", 1, "config.theme.hideShareModule"},
        {"share without nbVisibleItems", "/config/share/nbVisibleItems", std::nullopt,
         "config.share.nbVisibleItems"},
        {"activation an empty object", "/config/authentication/activation", Json::object(),
         "config.authentication.activation.appPattern"},
        {"activation a text", "/config/authentication/activation", "x", "config.authentication.activation"},
        {"a mime type null", "/config/file/acceptedMimeTypes/0", nullptr, "config.file.acceptedMimeTypes[0]"},
        {"max size free a text of digits", "/config/file/maxSize/free", "1", "config.file.maxSize.free"},
        {"debug without nameCount", "/config/debug/nameCount", std::nullopt, "config.debug.nameCount"},
        {"file system open as 0", "/config/debug/uploadPath/fileSystem/open", 0,
         "config.debug.uploadPath.fileSystem.open"},
        {"billing type a number", "/config/billing/type", 1, "config.billing.type"},
        {"billing an empty object", "/config/billing", Json::object(), "config.billing.type"},
        {"device maxCount above the signed range", "/config/device/maxCount",
         std::uint64_t{9223372036854775808u}, "config.device.maxCount"},
        {"device maxCount a text of digits", "/config/device/maxCount", "5", "config.device.maxCount"},
        {"long polling without retryAfter", "/config/longPolling/retryAfter", std::nullopt,
         "config.longPolling.retryAfter"},
        {"notifications without the creation mail", "/config/notifications/sendMobileAppsMailAfterCreation",
         std::nullopt, "config.notifications.sendMobileAppsMailAfterCreation"},
        {"a period without zero", "/config/notifications/accountExpired/0/zero", std::nullopt,
         "config.notifications.accountExpired[0].zero"},
        {"a unit's timeBased as 0", "/config/notifications/accountExpired/0/units/1/timeBased", 0,
         "config.notifications.accountExpired[0].units[1].timeBased"},
        {"a period element null", "/config/notifications/accountExpiring/0", nullptr,
         "config.notifications.accountExpiring[0]"},
        {"push without google", "/config/push/google", std::nullopt, "config.push.google"},
        {"push apple an empty object", "/config/push/apple", Json::object(),
         "config.push.apple.apnCertificatePassword"},
        {"security without maxAttempts", "/config/security/maxAttempts", std::nullopt,
         "config.security.maxAttempts"},
        {"storage mode a bare text", "/config/security/storageAlgorithm/mode", "CBC",
         "config.security.storageAlgorithm.mode"},
        {"trusted address inclusiveHostCount as 1", "/config/security/trustedAddresses/0/inclusiveHostCount",
         1, "config.security.trustedAddresses[0].inclusiveHostCount"},
        {"an address of a block a number", "/config/security/trustedAddresses/0/info/allAddresses/0", 10,
         "config.security.trustedAddresses[0].info.allAddresses[0]"},
        {"a mail domain null", "/config/security/allowedMailDomains/0", nullptr,
         "config.security.allowedMailDomains[0]"},
    };
    // Held constant and patched afresh for each row, so the changes do not add up and every
    // failure comes from its own row's change.
    const auto document = fullPartnerDocument();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = decodingFailure(patched(document, c.pointer, c.value));
        // Stops the test when a row decodes, because the next line reads through the optional.
        ASSERT_TRUE(failure.has_value());
        // An optional parent does not soften the failure: a wrong member inside an optional branch
        // has to surface with its full path from the document root instead of making the branch
        // absent.
        EXPECT_EQ(failure->codingPath(), c.path);
    }
}

// Covers both text that is no JSON, including a truncated object, and valid JSON of the wrong
// kind. All of it must arrive as DecodingError, so callers need to handle only one exception type.
// An empty object is not in the list because it decodes to a partner without a config.
TEST(PartnerDocumentTest, ABodyThatIsNoObjectFails) {
    for (const char* body : {"", "[]", "null", "\"config\"", "42", "{\"config\": ", "not json"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(Partner::decode(body), coding::DecodingError);
    }
}

// The tolerant side of the previous table, where many of the same places are patched with values
// that must pass. Decoding without an error is not enough, so each row also inspects the member
// concerned, for example that a single-n provisioning key leaves the double-n list at 100 and 200.
TEST(PartnerDocumentTest, AbsentNullAndUndeclaredMembersNeverFail) {
    const struct {
        const char* name;
        const char* pointer;
        std::optional<Json> value;
        // Receives the decoded config and not the whole partner, since every row patches something
        // below /config. A check may dereference the branches that its own row leaves in place.
        std::function<void(const ConfigPartner&)> check;
    } cases[] = {
        {"reseller null", "/config/reseller", nullptr,
         [](const ConfigPartner& c) { EXPECT_FALSE(c.reseller.has_value()); }},
        {"support null", "/config/urls/support", nullptr,
         [](const ConfigPartner& c) { EXPECT_FALSE(c.urls->support.has_value()); }},
        {"support an empty object", "/config/urls/support", Json::object(),
         [](const ConfigPartner& c) { EXPECT_FALSE(c.urls->support->fr || c.urls->support->pt); }},
        {"an undeclared key inside support", "/config/urls/support/en", "https://example.com/en",
         [](const ConfigPartner& c) { EXPECT_EQ(c.urls->support->fr, "https://example.com/fr/support"); }},
        {"a key differing only in case", "/config/ApplicationName", 5,
         [](const ConfigPartner& c) { EXPECT_EQ(c.applicationName, "Lumora"); }},
        {"a client that is empty", "/config/client", Json::object(),
         [](const ConfigPartner& c) {
             // The operators ask each optional whether it holds a value. An empty client object is
             // therefore a present client without platforms, unlike a null client, which would be
             // absent.
             EXPECT_FALSE(c.client->android || c.client->mac || c.client->windows);
         }},
        {"a client platform null", "/config/client/mac", nullptr,
         [](const ConfigPartner& c) { EXPECT_FALSE(c.client->mac.has_value()); }},
        {"an undeclared key beside url", "/config/client/ios/store", "x",
         [](const ConfigPartner& c) { EXPECT_EQ(c.client->ios->url, "https://example.com/ios"); }},
        {"a single-n provisioning key", "/config/products/monthlyProvisioning", Json::array({1}),
         [](const ConfigPartner& c) {
             // The misspelled key is ignored as undeclared, not read as an alias; otherwise the
             // list would hold the single value 1.
             EXPECT_EQ(c.products->monthlyProvisionning, (std::vector<std::int64_t>{100, 200}));
         }},
        {"a negative port", "/config/site/port", -1,
         [](const ConfigPartner& c) { EXPECT_EQ(c.site->port, -1); }},
        {"whole numbers written with a fraction", "/config/share/maxAccess", 10.0,
         [](const ConfigPartner& c) { EXPECT_EQ(c.share->maxAccess, 10); }},
        {"the largest device count", "/config/device/maxCount", std::numeric_limits<std::int64_t>::max(),
         [](const ConfigPartner& c) {
             // The upper edge of the accepted range, 2^63 − 1. The malformed table holds the next
             // value, 2^63, which must be refused, so together they fix the limit exactly.
             EXPECT_EQ(c.device->maxCount, std::numeric_limits<std::int64_t>::max());
         }},
        {"no optional theme keys", "/config/theme/hideShareModule", std::nullopt,
         [](const ConfigPartner& c) { EXPECT_FALSE(c.theme->hideShareModule.has_value()); }},
        {"empty security lists", "/config/security/trustedAddresses", Json::array(),
         [](const ConfigPartner& c) { EXPECT_TRUE(c.security->trustedAddresses.empty()); }},
        {"no branch at all", "/config/security", nullptr,
         [](const ConfigPartner& c) { EXPECT_FALSE(c.security.has_value()); }},
    };
    const auto document = fullPartnerDocument();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The patched document is written out as text before decoding, so the whole number with a
        // fraction reaches the decoder as 10.0 and must still become the integer 10, while 1.5 and
        // 2.5 are refused elsewhere.
        const auto partner = Partner::decode(patched(document, c.pointer, c.value).dump());
        // Guards the dereference handed to the row's check below.
        ASSERT_TRUE(partner.config.has_value());
        c.check(*partner.config);
    }
}

// Presence alone decides, not quality: the French text is returned whenever it is there, even if
// it forms no URL, and the Portuguese one is used only when the French one is null or missing. A
// caller that needs a usable address has to check the result itself.
TEST(PartnerDocumentTest, TheFrenchAddressIsPreferredOverThePortugueseOne) {
    const struct {
        const char* name;
        const char* json;
        // An optional, so that having no text at all stays distinct from having an empty one.
        std::optional<std::string> expected;
    } cases[] = {
        {"both", R"({"fr": "https://f", "pt": "https://p"})", "https://f"},
        {"Portuguese only", R"({"pt": "https://p"})", "https://p"},
        {"French null", R"({"fr": null, "pt": "https://p"})", "https://p"},
        {"a French text that forms no URL still wins", R"({"fr": "not a url", "pt": "https://p"})",
         "not a url"},
        {"an empty French text still wins", R"({"fr": "", "pt": "https://p"})", ""},
        {"neither", R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decodes the small record directly, so the preference rule is tested without a
        // surrounding document.
        EXPECT_EQ(preferredText(coding::decodeData<LocaliseUrl>(c.json)), c.expected);
    }
}

}  // namespace
}  // namespace tessel
