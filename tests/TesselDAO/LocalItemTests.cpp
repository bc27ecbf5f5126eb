/*
 * Pins down how a LocalItem gets its dates, versions and child count, and how it is written to and
 * read from a stored row. A record can be built from a server item alone, from a server item plus
 * the stored record, or from an item plus the system's dates and a mask of changed fields. Each
 * way picks dates by its own rules. Writing with update applies further rules against what the row
 * already holds, and map reads the row back. The tests compare against three fixed times, two of
 * which fall in the same second.
 */
#include <gtest/gtest.h>

#include "Data/LocalItem/LocalItem.h"
#include "Utils/ISO8601Date.h"

namespace tessel {
namespace {

using platform::foundation::dateFromUnixSeconds;
using platform::foundation::unixSeconds;

// Only the id, the date text and the folder flag vary. The hash, the MIME type and the child
// counts are left for a test to set when it needs them.
Item makeItem(std::int64_t id, const std::string& modified, bool isDir = false) {
    Item item;
    item.itemId = id;
    item.parentId = 812;
    item.name = "report.pdf";
    item.size = 42;
    item.isDir = isDir;
    item.modificationDate = modified;
    return item;
}

const Date kTen = *dateFromString("2024-01-02T10:00:00Z");
// 0.4 seconds after kTen: a different date, but the same whole second, which is what the date
// comparisons below turn on.
const Date kTenPointFour = kTen + platform::foundation::Seconds(0.4);
const Date kEleven = *dateFromString("2024-01-02T11:00:00Z");

TEST(LocalItem, FromTheServerEveryDateIsTheModificationDate) {
    LocalItem item(makeItem(4471, "2024-01-02T10:00:00Z"));
    EXPECT_EQ(item.modificationDate(), kTen);
    EXPECT_EQ(item.creationDate(), kTen);
    EXPECT_EQ(item.lastUsedDate(), kTen);
    EXPECT_TRUE(item.updateDate());
    EXPECT_EQ(item.capabilities(), 47u);
    EXPECT_EQ(item.contentPolicy(), 3);

    LocalItem unparsed(makeItem(1, "2024-01-02T10:00:00.123Z"));
    // A date text with fractional seconds does not parse here. The record is still built, but all
    // three dates are empty, since the other two follow the modification date.
    EXPECT_FALSE(unparsed.modificationDate() || unparsed.creationDate() || unparsed.lastUsedDate());

    auto hashed = makeItem(2, "2024-01-02T10:00:00Z");
    hashed.sha1b64 = "qUqP5cyxm6YcTAhz05Hph5gvu9M=";
    EXPECT_EQ(LocalItem(hashed).contentVersion(), *hashed.sha1());
    // Without a hash the content version falls back to the metadata version. The unparsable date
    // text "x" does not get in the way.
    EXPECT_EQ(LocalItem(makeItem(2, "x")).contentVersion(), makeItem(2, "x").metadataVersion());

    // Every item answers the same fixed version, whatever its own.
    EXPECT_EQ(LocalItem(hashed).itemVersion(), LocalItem(makeItem(3, "y", true)).itemVersion());
    EXPECT_EQ(LocalItem(hashed).itemVersion().contentVersion.size(), 17u);
    EXPECT_EQ(LocalItem(hashed).itemVersion().metadataVersion.size(), 18u);
}

TEST(LocalItem, ChildCountOnlyForAFolderWithBothCounts) {
    struct Case {
        const char* name;
        bool isDir;
        std::optional<std::int64_t> folders, files, expected;
    };
    const Case cases[] = {
        {"folder with both", true, 3, 4, 7},
        {"folder without files count", true, 3, std::nullopt, std::nullopt},
        {"file with both", false, 3, 4, std::nullopt},
    };
    // Both counts are needed: 3 folders and 4 files give 7, while a missing files count gives no
    // answer at all rather than 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = makeItem(1, "2024-01-02T10:00:00Z", c.isDir);
        item.foldersCount = c.folders;
        item.filesCount = c.files;
        EXPECT_EQ(LocalItem(item).childItemCount(), c.expected);
    }
    EXPECT_EQ(LocalItem(makeItem(1, "z", true)).contentType(), kFolderContentType);
    // A file with no MIME type gets the generic binary type; a folder is recognised by its flag.
    EXPECT_EQ(LocalItem(makeItem(1, "z")).contentType(), "application/octet-stream");
}

TEST(LocalItem, AStoredRecordKeepsItsDatesWhenTheServerNamesTheSameSecond) {
    auto storedItem = makeItem(1, "2024-01-02T09:00:00Z");
    // All three fields are marked as changed, so the record takes the system's dates and not the
    // 09:00 of its item.
    LocalItem stored(
        makeItem(1, "2024-01-02T09:00:00Z"), SystemItemDates{kTenPointFour, kTen, kEleven},
        ItemFields::contentModificationDate | ItemFields::creationDate | ItemFields::lastUsedDate);
    ASSERT_EQ(stored.modificationDate(), kTenPointFour);

    // The server says 10:00:00 and the stored date is 10:00:00.4. Both fall in the same second, so
    // the more precise stored date wins, and the stored creation and last-used dates stay as well.
    LocalItem same(makeItem(1, "2024-01-02T10:00:00Z"), stored);
    EXPECT_EQ(same.modificationDate(), kTenPointFour);  // sub-second part kept
    EXPECT_EQ(same.creationDate(), kTen);
    EXPECT_EQ(same.lastUsedDate(), kEleven);

    // One second later is a real change, so the server's date replaces the stored one.
    LocalItem later(makeItem(1, "2024-01-02T10:00:01Z"), stored);
    EXPECT_EQ(later.modificationDate(), kTen + platform::foundation::Seconds(1));

    LocalItem bare(makeItem(1, "2024-01-02T10:00:00Z"));
    // Makes a stored record without a creation date: write a full record into a row, blank that
    // attribute, then map the row back.
    LocalItem fromBare(makeItem(1, "2024-01-02T11:00:00Z"), LocalItem::map([&] {
                           LocalItem::Entity e;
                           bare.update(e);
                           e.values["creationDate"] = std::monostate{};
                           return e;
                       }()));
    EXPECT_EQ(fromBare.creationDate(), kEleven);  // none stored: the server's date
}

TEST(LocalItem, ALocalChangeTakesOnlyTheDatesItChangedAndTheSystemItemAnswers) {
    auto item = makeItem(1, "2024-01-02T10:00:00Z");
    // Both fields are marked as changed but the system gives no dates, so each falls back to the
    // item's modification date.
    LocalItem noAnswer(item, SystemItemDates{std::nullopt, std::nullopt, std::nullopt},
                       ItemFields::creationDate | ItemFields::lastUsedDate);
    EXPECT_EQ(noAnswer.creationDate(), kTen);
    EXPECT_EQ(noAnswer.lastUsedDate(), kTen);

    // A mask of 0 means nothing changed, so the 11:00 dates are ignored even though they are
    // present.
    LocalItem notChanged(item, SystemItemDates{kEleven, kEleven, kEleven}, 0);
    EXPECT_EQ(notChanged.modificationDate(), kTen);

    // The field is marked and its date is empty, which counts as an answer and clears the
    // modification date. The creation date kEleven is not marked, so it is not used.
    LocalItem clearedDate(item, SystemItemDates{std::optional<Date>{}, kEleven, std::nullopt},
                          ItemFields::contentModificationDate);
    EXPECT_FALSE(clearedDate.modificationDate());
    EXPECT_FALSE(clearedDate.creationDate());  // follows the chosen modification date
}

TEST(LocalItem, WritingIntoAStoredRowFollowsTheDateRules) {
    using D = std::optional<Date>;
    struct Case {
        const char* name;
        D stored, incoming, expected;
    };
    // No date leaves the attribute absent, like a row that has never had one.
    auto entityWith = [](const char* attribute, D date) {
        LocalItem::Entity e;
        if (date) e.values[attribute] = platform::store::dateValue(*date);
        return e;
    };
    // Marks all three fields, so the dates passed in decide what update has to work with, instead
    // of the item's own 10:00.
    auto recordWith = [](D modification, D creation, D lastUsed) {
        auto item = makeItem(1, "2024-01-02T10:00:00Z");
        return LocalItem(
            item, SystemItemDates{modification, creation, lastUsed},
            ItemFields::contentModificationDate | ItemFields::creationDate | ItemFields::lastUsedDate);
    };

    // Modification dates are compared by whole second: 10:00:00.4 survives an incoming 10:00:00,
    // and 11:00 replaces 10:00. An empty incoming date clears the stored one, unlike the last-used
    // date below.
    const Case modification[] = {
        {"nothing stored takes the new date", std::nullopt, kTen, kTen},
        {"the same second keeps the stored date", kTenPointFour, kTen, kTenPointFour},
        {"another second replaces it", kTen, kEleven, kEleven},
        {"no new date clears it", kTen, std::nullopt, std::nullopt},
    };
    for (const auto& c : modification) {
        SCOPED_TRACE(c.name);
        auto e = entityWith("modificationDate", c.stored);
        // The incoming date goes to the attribute under test only; the other two get kTen, so they
        // cannot cause a difference.
        recordWith(c.incoming, kTen, kTen).update(e);
        EXPECT_EQ(e.date("modificationDate"), c.expected);
    }
    // The first creation date written stays: with 10:00 stored, an incoming 11:00 is dropped.
    const Case creation[] = {
        {"nothing stored takes the new date", std::nullopt, kTen, kTen},
        {"a stored date never changes", kTen, kEleven, kTen},
    };
    for (const auto& c : creation) {
        SCOPED_TRACE(c.name);
        auto e = entityWith("creationDate", c.stored);
        recordWith(kTen, c.incoming, kTen).update(e);
        EXPECT_EQ(e.date("creationDate"), c.expected);
    }
    // The last-used date moves forward only, so the later of the stored and incoming dates ends up
    // in the row.
    const Case lastUsed[] = {
        {"nothing stored takes the new date", std::nullopt, kTen, kTen},
        {"a later date moves it", kTen, kEleven, kEleven},
        {"an earlier date does not", kEleven, kTen, kEleven},
        {"no new date leaves it", kTen, std::nullopt, kTen},
    };
    for (const auto& c : lastUsed) {
        SCOPED_TRACE(c.name);
        auto e = entityWith("lastUsedDate", c.stored);
        recordWith(kTen, kTen, c.incoming).update(e);
        EXPECT_EQ(e.date("lastUsedDate"), c.expected);
    }

    // The row has a MIME type left from an earlier write and the new record has none. The
    // attribute must be emptied, or the old type would outlive the change.
    LocalItem::Entity e;
    e.values["mimeType"] = std::string("image/png");
    LocalItem(makeItem(1, "2024-01-02T10:00:00Z")).update(e);
    EXPECT_TRUE(e.isAbsent("mimeType"));
}

TEST(LocalItem, MapGivesBackWhatUpdateWrote) {
    auto item = makeItem(5000000000, "2024-01-02T10:00:00Z", true);
    item.mimeType = "inode/directory";
    item.foldersCount = 1;
    item.filesCount = 2;
    LocalItem original(item);
    LocalItem::Entity e;
    // update returns the row it has filled, which goes straight into map.
    auto back = LocalItem::map(original.update(e));
    EXPECT_EQ(back.itemId(), 5000000000);
    EXPECT_EQ(back.parentId(), 812);
    EXPECT_EQ(back.name(), "report.pdf");
    EXPECT_EQ(back.size(), 42);
    EXPECT_TRUE(back.isDir());
    EXPECT_EQ(back.mimeType(), "inode/directory");
    EXPECT_EQ(back.modificationDate(), kTen);
    EXPECT_EQ(back.metadataVersion(), original.metadataVersion());
    EXPECT_EQ(back.contentVersion(), original.contentVersion());
    EXPECT_EQ(back.updateDate(), original.updateDate());
    // The two counts are stored separately and added after reading: 1 + 2 = 3.
    EXPECT_EQ(back.childItemCount(), 3);

    // A row with no attributes still maps: text and versions come out empty and optional fields
    // have no value, with no exception.
    auto empty = LocalItem::map(LocalItem::Entity());
    EXPECT_EQ(empty.name(), "");
    EXPECT_TRUE(empty.metadataVersion().empty());
    EXPECT_FALSE(empty.mimeType() || empty.childItemCount() || empty.modificationDate());
}

}  // namespace
}  // namespace tessel
