// The pure rules of the write operations: forbidden and temporary names, the split of a name
// for conflict names, conflict names at a fixed clock and time zone, and the metadata fields
// that are accepted and dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "ConflictNaming.h"
#include "ExtensionFixture.h"
#include "MetadataFieldRules.h"
#include "NameRules.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;

// Runs the naming and metadata rules over tables of inputs and expected results, without a
// service. The conflict names depend on the process-wide time zone, which a fixture sets and puts
// back; the metadata rules also write log lines, which are compared per case. A name's two flags
// are independent: it can be forbidden, temporary, both or neither.
struct NameCase {
    const char* name;
    bool forbidden;
    bool temporary;
};

TEST(NameRulesTest, ForbiddenAndTemporaryNames) {
    // A tilde marks a temporary name only at the front, so "notes~" passes while "~lock.docx" does
    // not. An ordinary space is allowed, but its no-break and narrow relatives are forbidden.
    const NameCase cases[] = {
        {"report.pdf", false, false},
        {"a b – c.txt", false, false},  // ordinary space, en dash
        {"notes~", false, false},
        {"archive.TMP", false, false},  // the suffix test is case-sensitive
        {"Icon", false, false},
        {"Icon\r", true, true},  // temporary first; forbidden as a control character
        {"~lock.docx", false, true},
        {"~$budget.xlsx", false, true},
        {".hidden", false, true},
        {".DS_Store", false, true},
        {"a.tmp", false, true},
        {".tmp", false, true},
        {"report.tmp", false, true},
        {"a*b", true, false},
        {"a?b", true, false},
        {"a/b", true, false},
        {"a\\b", true, false},
        {"a:b", true, false},
        {"a\"b", true, false},
        {"a<b", true, false},
        {"a>b", true, false},
        {"a|b", true, false},
        {"no\u00A0break", true, false},
        {"narrow\u202Fspace", true, false},
        {"non\u2011breaking", true, false},
        {"word\u2060joiner", true, false},
        {"\uFEFFbom", true, false},
        {"bad\uFFFD", true, false},
        {"line\nfeed", true, false},
        {"tab\tname", true, false},
        {"delete\x7F", true, false},
        {"été.txt", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isForbiddenFileName(c.name), c.forbidden) << c.name;
        EXPECT_EQ(isTemporaryFileName(c.name), c.temporary) << c.name;
    }
}

// The dot itself belongs to neither part. "archive.tar.gz" gives "archive.tar" and "gz", and a
// name whose only dot comes first, such as ".profile", is all base with an empty extension.
TEST(NameRulesTest, SplitsAtTheLastDot) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"report.pdf", "report", "pdf"},
        {"archive.tar.gz", "archive.tar", "gz"},
        {"README", "README", ""},
        {".profile", ".profile", ""},
    };
    for (const auto& [name, base, extension] : cases) {
        EXPECT_EQ(splitFilename(name), std::make_pair(std::string(base), std::string(extension))) << name;
        EXPECT_EQ(pathExtension(name), extension) << name;
    }
}

class ConflictNamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copies the text, since the pointer from getenv may not survive the setenv below. An
        // empty optional records that TZ was not set at all, which TearDown restores by unsetting
        // it.
        if (const char* zone = std::getenv("TZ")) saved_ = zone;
        // One hour east of UTC, no daylight saving: needs no zone database.
        setenv("TZ", "XYZ-1", 1);
        // Makes the C library take over the new TZ; local time conversions need not notice the
        // change by themselves.
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // Needed again after the restore, or later tests in this process could keep the test's
        // zone.
        tzset();
    }
    // 2024-03-05 13:07:09 UTC, 14:07:09 in the test's zone.
    const platform::foundation::Date at = platform::foundation::dateFromUnixSeconds(1'709'644'029.75);

private:
    std::optional<std::string> saved_;
};

// The stamp is local time in whole seconds. The fixed time ends in .75, so 200 ms more is .95 and
// still second 09; a step of 300 ms would reach the next second and change the name.
TEST_F(ConflictNamingTest, NamesCarryTheLocalStampAndTheSide) {
    // The extension is put back after a dot even when it is empty, which is why "README" ends in
    // "_mac.".
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"report.pdf", "server", "report_conflict_2024-03-05_140709_server.pdf"},
        {"archive.tar.gz", "host", "archive.tar_conflict_2024-03-05_140709_host.gz"},
        {"README", "mac", "README_conflict_2024-03-05_140709_mac."},
    };
    for (const auto& [name, suffix, expected] : cases) EXPECT_EQ(conflictRename(name, suffix, at), expected);
    // Within one second two conflicts get the same name.
    EXPECT_EQ(conflictRename("a.txt", "x", at),
              conflictRename("a.txt", "x", at + std::chrono::milliseconds(200)));
}

// The name comes from the machine running the test, so only its length and characters can be
// checked. The cast is there because isalnum is undefined for negative char values.
TEST(ConflictNamingTest2, HostNameIsSafeForAFileName) {
    auto host = getHostName();
    ASSERT_TRUE(host);
    EXPECT_LE(host->size(), 63u);
    for (char c : *host)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') << *host;
}

TEST(MetadataFieldRulesTest, AcceptsAndDropsTheEightFields) {
    LogRecorder log;
    using F = fp::ItemFields;
    // An empty `accepted` optional means that no field was dropped; a set one holds what remains,
    // which may be nothing, as for tagData with favoriteRank.
    struct Case {
        F fields;
        std::optional<F> accepted;
        F stillPending;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {F(F::tagData | F::favoriteRank),
         F(),
         F(),
         {"ignored field: favoriteRank", "ignored field: tagData"}},
        {F(F::filename | F::creationDate), F(F::filename), F(F::filename), {"ignored field: creationDate"}},
        {F(F::contents), std::nullopt, F(F::contents), {}},
        {F(), std::nullopt, F(), {}},
        {F(0x7FF),
         F(F::contents | F::filename | F::parentItemIdentifier),
         F(F::contents | F::filename | F::parentItemIdentifier),
         {}},
    };
    for (const auto& c : cases) {
        // The recorder lives through all cases, so this marks where the lines of the current one
        // begin.
        auto before = log.lines().size();
        EXPECT_EQ(acceptedMetadataFields(c.fields), c.accepted) << c.fields.rawValue();
        EXPECT_EQ(stillPendingFields(c.fields), c.stillPending) << c.fields.rawValue();
        std::vector<std::string> lines;
        for (auto i = before; i < log.lines().size(); ++i) lines.push_back(std::get<2>(log.lines()[i]));
        // The expected lines are in alphabetical order, which makes the order of logging
        // irrelevant.
        std::sort(lines.begin(), lines.end());
        // 0x7FF sets eleven bits; three fields are kept, so eight lines are expected. Both
        // functions ran since the mark, so a dropped field is logged once, not by each of them.
        if (c.fields.rawValue() == 0x7FF)
            EXPECT_EQ(lines.size(), 8u);
        else
            EXPECT_EQ(lines, c.lines) << c.fields.rawValue();
    }
}

}  // namespace
}  // namespace tessel::testing
