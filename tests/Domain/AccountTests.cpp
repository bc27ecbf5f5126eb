// The account: every field optional, strict types at every depth, the full name.

#include <gtest/gtest.h>

#include "Domain/Account.h"

namespace tessel {
namespace {

// Checks how the account record is decoded from JSON, compared and encoded back. Each test builds
// an account from JSON text or by setting fields, then looks at the decoded value, the thrown
// error or the text written out. An empty object must equal a default account and go back to an
// empty object. The full name joins two optional parts, so with neither present only the blank
// between them is left.
TEST(AccountTest, EmptyObjectDecodesWithEveryFieldAbsent) {
    const auto account = coding::decodeData<Account>("{}");
    EXPECT_EQ(account, Account{});
    EXPECT_EQ(account.fullname(), " ");
    EXPECT_EQ(coding::encodeData(account), "{}");
}

TEST(AccountTest, NestedRecordsAndTypes) {
    struct Case {
        const char* name;
        const char* json;
        bool decodes;
    };
    const Case cases[] = {
        {"empty quota", R"({"diskQuotaDTX": {}})", true},
        {"empty card", R"({"paymentCard": {}})", true},
        {"suspended as text", R"({"suspended": "false"})", false},
        {"suspended null", R"({"suspended": null})", true},
        {"quota value as text", R"({"diskQuotaDTX": {"usedSpace": "1"}})", false},
        {"quota that is no object", R"({"diskQuotaDTX": 5})", false},
        {"userID as text", R"({"userID": "5"})", false},
        {"card number as number", R"({"paymentCard": {"number": 4111}})", false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.decodes) {
            EXPECT_NO_THROW(coding::decodeData<Account>(c.json));
        } else {
            EXPECT_THROW(coding::decodeData<Account>(c.json), coding::DecodingError);
        }
    }
    // An empty object makes the quota present with its own fields absent, which is not the same as
    // a missing key, so presence is asserted before the value is read.
    const auto quota = coding::decodeData<Account>(R"({"diskQuotaDTX": {}})").diskQuotaDTX;
    ASSERT_TRUE(quota.has_value());
    EXPECT_EQ(*quota, DiskQuota{});
    EXPECT_FALSE(coding::decodeData<Account>(R"({"userId": 5})").userID.has_value())
        << "the account keys the user id with a capital D";
    EXPECT_EQ(coding::decodeData<Account>(R"({"userID": 5})").userID, 5);
}

TEST(AccountTest, FullNameAlwaysHasTheBlank) {
    struct Case {
        std::optional<std::string> first, last;
        const char* expected;
    };
    // An absent part counts as empty text and the blank stays, so "A" without a last name gives "A
    // " with a trailing blank.
    const Case cases[] = {{"A", "B", "A B"}, {"A", std::nullopt, "A "}, {std::nullopt, "B", " B"}};
    for (const auto& c : cases) {
        Account account;
        account.firstName = c.first;
        account.lastName = c.last;
        EXPECT_EQ(account.fullname(), c.expected);
    }
}

TEST(AccountTest, EncodingWritesOnlyPresentFields) {
    Account account;
    account.email = "a@b.c";
    EXPECT_EQ(coding::encodeData(account), R"({"email":"a@b.c"})");

    const char* full =
        R"({"accountType":"t","diskQuotaDTX":{"binSpace":1,"maxSpace":4,"memberSpace":3,"usedSpace":2},
        "paymentCard":{"number":"4111"},"userID":9,"suspended":true,"password":"p","key":"k"})";
    const auto decoded = coding::decodeData<Account>(full);
    EXPECT_EQ(coding::decodeData<Account>(coding::encodeData(decoded)), decoded);
    // A field that decoding lost would still pass the round trip above, because both sides would
    // lack it; comparing with the source JSON catches that. Parsed values are compared, so the
    // line break and spacing in the literal do not matter.
    EXPECT_EQ(coding::encode(decoded), coding::Json::parse(full));
}

}  // namespace
}  // namespace tessel
