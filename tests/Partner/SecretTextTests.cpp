// Passwords, keys and tokens of the partner document stay out of anything printed.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Domain/Partner/Partner.h"
#include "PartnerFixture.h"

namespace tessel {
namespace {

TEST(SecretTextTest, SecretsPrintRedactedButKeepTheirValue) {
    const auto partner = Partner::decode(testing::fullPartnerDocument().dump());
    const auto& config = *partner.config;
    const struct {
        const char* name;
        const SecretText& secret;
        const char* value;
    } cases[] = {
        {"masked password", config.provisioningCredentials->maskedPassword, "pw-secret-456"},
        {"verification key", config.authentication->activation->verificationKey, "vk-secret-123"},
        {"certificate password", config.push->apple.apnCertificatePassword, "apn-secret-789"},
        {"api key", config.push->google.apiKey, "google-key-abc"},
        {"health token", config.push->google.healthToken, "health-token-def"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.secret.value(), c.value);
        std::ostringstream printed;
        printed << c.secret;
        EXPECT_EQ(printed.str(), "<redacted>");
        EXPECT_EQ(::testing::PrintToString(c.secret).find(c.value), std::string::npos);
    }
    // The wire form is the plain text, so the document still encodes back unchanged.
    EXPECT_NE(Partner::encode(partner).find("health-token-def"), std::string::npos);
}

}  // namespace
}  // namespace tessel
