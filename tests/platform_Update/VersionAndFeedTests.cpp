/*
 * Checks the two pure parts of the updater: release versions, and the feed that lists them. Text
 * is parsed into versions, the feed parser builds its items on those, and newestUpdate() picks one
 * item by comparing them. Unreadable input is handled at two levels: a bad version costs only its
 * item, a bad document raises UpdaterError.
 */
#include <gtest/gtest.h>

#include "Update/Appcast.h"
#include "UpdaterTestSupport.h"

namespace platform::update {
namespace {

using testing::feedOf;

TEST(ReleaseVersionTest, ParsesDottedNumbersOnly) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Besides stray characters and empty parts, size is limited: four numbers pass but seven do
    // not, and a number of ten digits is refused. Leading zeros are allowed.
    const Case cases[] = {
        {"1", true},     {"1.4.0", true}, {"10.0.3.7", true},       {"007.1", true},       {"", false},
        {"1.", false},   {".1", false},   {"1..2", false},          {"1.4b", false},       {"v1.4", false},
        {" 1.4", false}, {"-1.2", false}, {"1.2.3.4.5.6.7", false}, {"1234567890", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReleaseVersion::parse(c.text).has_value(), c.valid);
    }
}

TEST(ReleaseVersionTest, ComparesNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // sign of a <=> b
    };
    // Read as text, "1.10" would sort before "1.9"; as numbers, 10 is greater than 9. In the same
    // way 007 equals 7.
    const Case cases[] = {
        {"1.10", "1.9", 1},                          // numbers, not text
        {"2.0", "10.0", -1},   {"1.4", "1.4.0", 0},  // a missing number counts as 0
        {"1.4.0.1", "1.4", 1}, {"007.1", "7.1", 0}, {"0.1.0", "0.1.0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // The dereferences need valid versions, so every text in the table must be one that
        // parse() accepts.
        auto order = *ReleaseVersion::parse(c.a) <=> *ReleaseVersion::parse(c.b);
        // An ordering can only be compared with a literal 0, so it is turned into -1, 0 or 1 for
        // the table.
        int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.expected);
    }
}

TEST(AppcastTest, ReadsItemsWithTheirVersionLinkAndChannel) {
    auto appcast = parseAppcast(feedOf({{"1.3.0", ""}, {"1.5.0", "beta"}}));
    ASSERT_EQ(appcast.items.size(), 2u);
    EXPECT_EQ(appcast.items[0].title, "Lumora 1.3.0");
    EXPECT_EQ(appcast.items[0].version.text(), "1.3.0");
    EXPECT_EQ(appcast.items[0].link, "https://lumora.example/download/1.3.0");
    // An item without a channel element reads as the empty channel.
    EXPECT_EQ(appcast.items[0].channel, "");
    EXPECT_EQ(appcast.items[1].channel, "beta");
}

TEST(AppcastTest, TakesTheVersionFromAnyNamespace) {
    // The prefix r is bound to a namespace the parser is not told about, and the link has spaces
    // around it that must be trimmed.
    auto appcast = parseAppcast(R"(<rss xmlns:r="urn:releases"><channel><item>
        <r:version>2.1</r:version><link> https://lumora.example/d </link></item></channel></rss>)");
    ASSERT_EQ(appcast.items.size(), 1u);
    EXPECT_EQ(appcast.items[0].version.text(), "2.1");
    EXPECT_EQ(appcast.items[0].link, "https://lumora.example/d");
}

TEST(AppcastTest, SkipsItemsWithoutAReadableVersion) {
    auto appcast = parseAppcast(feedOf({{"1.x", ""}, {"", ""}, {"1.2", ""}}));
    ASSERT_EQ(appcast.items.size(), 1u);
    EXPECT_EQ(appcast.items[0].version.text(), "1.2");
    // "1.x" and the empty version are counted, so a skipped item leaves a trace.
    EXPECT_EQ(appcast.skippedItems, 2);
}

TEST(AppcastTest, RefusesDocumentsThatAreNotWellFormedRss) {
    // The error page is well-formed as XML and fails because it is not RSS; the last document
    // fails on its mismatched closing tag.
    const char* documents[] = {
        "",
        "not xml at all",
        "<rss><channel><item><version>1.2</version></item>",  // cut short
        "<html><body>Not found</body></html>",                // an error page
        "<rss><channel><item><version>1.2</version></itm></channel></rss>",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        try {
            parseAppcast(document);
            ADD_FAILURE() << "accepted";
        } catch (const UpdaterError& error) {
            EXPECT_EQ(error.errorCase(), UpdaterError::Case::malformedFeed);
        }
    }
}

TEST(AppcastTest, NewestUpdateIsTheHighestNewerVersionOfAnAllowedChannel) {
    // The highest version without a channel stands between lower ones, so taking the first or last
    // item would give a wrong answer. The beta is higher still and may win only when its channel
    // is allowed.
    auto appcast = parseAppcast(feedOf({{"1.2.0", ""}, {"1.4.0", ""}, {"1.3.0", ""}, {"2.0.0", "beta"}}));
    auto current = *ReleaseVersion::parse("1.2.0");

    auto update = newestUpdate(appcast, current, {});
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version.text(), "1.4.0");

    auto beta = newestUpdate(appcast, current, {"beta"});
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->version.text(), "2.0.0");

    // 1.4 equals 1.4.0, so nothing in the permitted items is newer.
    EXPECT_FALSE(newestUpdate(appcast, *ReleaseVersion::parse("1.4"), {}));
}

}  // namespace
}  // namespace platform::update
