/*
 * Tests the stored records that track files: local items, unsynced items and the operation
 * history, with the events they are made from. The store tests get DAOs and a repository from the
 * service registry and work on the fixture's store, sometimes going to the context directly to
 * count rows, read raw values or watch the history number. The predicates eventMatch and
 * recordMatch are run against one set of records and must select the same ones. The tests at the
 * end need no store and check how events, numbers and texts are formed.
 */
#include <gtest/gtest.h>

#include "BookkeepingFixture.h"
#include "Utils/CommonError.h"
#include "Utils/ISO8601Date.h"

namespace tessel {
namespace {

using platform::store::Predicate;
using testing::makeItem;

// Protected inheritance gives the tests helpers such as context() and unsynced() without making
// them part of the fixture's public face.
class RecordStoreTest : public ::testing::Test, protected testing::StoreFixture {};

TEST_F(RecordStoreTest, LocalItemsAreFoundByTheirFull64BitIdAndExactName) {
    auto dao = ServiceRegistry::shared().get<LocalItemDAOKey>();
    const std::int64_t big = 5000000000;
    // 5000000000 & 0xffffffff is 705032704. Storing a row under each id shows that the two do not
    // collide or overwrite each other.
    const std::int64_t truncated = big & 0xffffffff;  // what a 32-bit column would keep
    dao->save(LocalItem(makeItem(big, 812, "Report.pdf")));
    dao->save(LocalItem(makeItem(truncated, 812, "other")));
    EXPECT_EQ(dao->get(big)->name(), "Report.pdf");
    EXPECT_EQ(dao->get(truncated)->name(), "other");
    EXPECT_FALSE(dao->get(big + 1));
    EXPECT_EQ(dao->find(812, "Report.pdf")->itemId(), big);
    // Name lookup is case-sensitive, and the parent id must match too, as the next line shows.
    EXPECT_FALSE(dao->find(812, "report.pdf"));
    EXPECT_FALSE(dao->find(813, "Report.pdf"));
}

TEST_F(RecordStoreTest, SavingAgainUpdatesTheOneRowAndKeepsItsCreationDate) {
    auto dao = ServiceRegistry::shared().get<LocalItemDAOKey>();
    auto first = *dao->save(LocalItem(makeItem(7, 1, "a")));
    auto renamed = makeItem(7, 1, "b");
    // Taken alone, the renamed item would get this date as its creation date as well. The saved
    // row must hand back the first one instead.
    renamed.modificationDate = "2025-05-05T05:05:05Z";
    auto second = *dao->save(LocalItem(renamed));
    EXPECT_EQ(second.name(), "b");
    EXPECT_EQ(second.creationDate(), first.creationDate());
    EXPECT_EQ(context().count({"LocalItem", std::nullopt, {}, 0}), 1);

    // The store itself refuses a second row for an id, whoever writes it.
    EXPECT_THROW(context().insertObject("LocalItem", {{"id", std::int64_t{7}}}), platform::foundation::Error);

    // The history number shows whether a commit took place: deleting the unknown id 8 returns
    // false and must leave the number as it was.
    auto commits = context().lastHistoryTransactionNumber();
    EXPECT_FALSE(dao->deleteItem(8));
    EXPECT_EQ(context().lastHistoryTransactionNumber(), commits);  // nothing to commit
    EXPECT_TRUE(dao->deleteItem(7));
    EXPECT_FALSE(dao->get(7));
}

// Only the fields that the matching and deleting tests look at are parameters; the pending flag
// and the error text are set by the caller where needed.
UnsyncedItem record(std::int64_t idf, std::int64_t parentId, std::string directory, std::string name) {
    UnsyncedItem r;
    r.idf = idf;
    r.parentId = parentId;
    r.directoryName = std::move(directory);
    r.name = std::move(name);
    r.dateUtc = platform::foundation::now();
    return r;
}

TEST_F(RecordStoreTest, RecordAndEventMatchesSelectTheSameRecords) {
    // Names with quotes, % and _ are values, never patterns.
    const std::vector<UnsyncedItem> stored{
        record(4471, 900, "Elsewhere", "renamed.pdf"),             // 0: same id
        record(5000, 812, "Elsewhere", "report.pdf"),              // 1: same parent id and name
        record(5001, 0, "Documents/Reports", "report.pdf"),        // 2: same path and name
        record(5002, 812, "Documents/Reports", "Report.pdf"),      // 3: another case
        record(5003, 812, "Documents/Reports", "report_pdf"),      // 4: _ is no wildcard
        record(5004, 812, "Documents/Reports", "report%"),         // 5: % is no wildcard
        record(5005, 812, "Documents/Reports", "it's \"q\".pdf"),  // 6: quotes
        record(5006, 813, "Documents", "report.pdf"),              // 7: another folder
    };
    // The expected numbers are positions in the stored list above, not ids.
    struct Case {
        const char* name;
        std::int64_t itemId, parentId;
        std::string filename, directory;
        std::vector<size_t> expected;
    };
    // In the first case record 0 matches by id, record 1 by parent 812 and name, record 2 by path
    // and name; record 7 has the right name but neither the parent nor the path. An item id of -1
    // switches off the id test. A parent id of 0 leaves only path and name, so even the matching
    // id 4471 no longer selects record 0.
    const Case cases[] = {
        {"by id or by name in the folder", 4471, 812, "report.pdf", "Documents/Reports", {0, 1, 2}},
        {"without item id: name in the folder only", -1, 812, "report.pdf", "Documents/Reports", {1, 2}},
        {"without parent id: path and name only", 4471, 0, "report.pdf", "Documents/Reports", {2}},
        {"quotes are matched literally", -1, 812, "it's \"q\".pdf", "Documents/Reports", {6}},
        {"a wildcard-looking name matches itself only", -1, 812, "report%", "x", {5}},
        {"an underscore name matches itself only", -1, 812, "report_pdf", "x", {4}},
    };
    auto dao = ServiceRegistry::shared().get<UnsyncedItemDAOKey>();
    dao->save(stored);
    // Runs a predicate in the store and turns the ids found back into list positions.
    auto idfsMatching = [&](const Predicate& p) {
        std::vector<size_t> found;
        // The stored ids ascend in list order, so sorting by idf gives the positions in ascending
        // order and they can be compared with the expected list directly.
        for (const auto& r : dao->fetchAll(p, {{"idf", true}}))
            for (size_t i = 0; i < stored.size(); ++i)
                if (stored[i].idf == r.idf) found.push_back(i);
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = OperationItem(FileModificationType::Kind::fileDeletedOnSystem,
                                       makeItem(c.itemId, c.parentId, c.filename));
        EXPECT_EQ(idfsMatching(eventMatch(operation, c.directory)), c.expected);
        // The same ids, folder and name as a record instead of an event; both forms must lead to
        // the same selection.
        auto asRecord = record(c.itemId, c.parentId, c.directory, c.filename);
        EXPECT_EQ(idfsMatching(recordMatch(asRecord)), c.expected);
    }
}

TEST_F(RecordStoreTest, RepositoryDeletesByPendingFlagIdAndParent) {
    auto repository = ServiceRegistry::shared().get<UnsyncedItemRepositoryKey>();
    auto pending = record(1, 10, "", "a");
    pending.isPending = true;
    auto failed = record(2, 10, "", "b");
    failed.errorText = "File too big";
    // Two records share idf 3 under different parents, so deleting by idf has to remove both.
    repository->save({pending, failed, record(3, 11, "", "c"), record(3, 12, "", "c2")});
    // Only the first record is pending. The failed one has an error text but is not pending, so it
    // stays with the two others.
    repository->deleteWithIsPending(true);
    EXPECT_EQ(unsynced().size(), 3u);
    repository->deleteWithIdf(3);
    // Both records with idf 3 are gone, and the error text checked next shows that the failed
    // record is the one left.
    ASSERT_EQ(unsynced().size(), 1u);
    EXPECT_EQ(unsynced()[0].errorText, "File too big");
    repository->deleteWithParentId(10);
    EXPECT_TRUE(unsynced().empty());
    // The table is empty by now, so the repository has to report no match rather than fail.
    auto none = OperationItem(FileModificationType::Kind::fileNewOnSystem, makeItem(9, 9, "zz"));
    EXPECT_FALSE(repository->find(none, ""));
}

TEST_F(RecordStoreTest, NewRecordsCarryTheModelsDefaultsForTheUnusedAttributes) {
    OperationItem item(FileModificationType::Kind::fileNewOnServer, makeItem(1, 2, "a"));
    ServiceRegistry::shared().get<OperationHistoryDAOKey>()->save(
        {OperationHistory(item, "", "", "", "New on Server", platform::foundation::now())});
    // Reads the raw row, where an attribute that was never set would show up as null; the model
    // must have filled in 0 and an empty text.
    auto rows = context().fetch({"OperationHistory", std::nullopt, {}, 0});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].integer("isNew"), 0);
    EXPECT_EQ(rows[0].text("direction"), "");
}

TEST(OperationRecords, EventsOfSystemItems) {
    struct Case {
        const char* name;
        SystemItem item;
        // No value means that no event may be made from the item.
        std::optional<std::pair<std::int64_t, std::int64_t>> expected;  // itemId, parentId
        bool isDir;
    };
    // The item id and the parent id are treated differently. An item id such as "x1" that is no
    // number becomes -1 and the event is kept, while a parent that is no number, or is the trash,
    // means no event at all.
    const Case cases[] = {
        {"numeric ids", {"4471", "812", "a", std::nullopt}, std::make_pair(4471, 812), false},
        {"an item without a server id is still recorded",
         {"x1", "812", "a", "text/plain"},
         std::make_pair(-1, 812),
         false},
        {"a parent without a server id is not", {"4471", "x1", "a", std::nullopt}, std::nullopt, false},
        {"nor is an item in the trash",
         {"4471", platform::fileprovider::kTrashContainerItemIdentifier, "a", std::nullopt},
         std::nullopt,
         false},
        {"a folder by its content type",
         {"5000000000", "812", "d", kFolderContentType},
         std::make_pair(5000000000, 812),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = OperationItem::make(FileModificationType::Kind::fileNewOnSystem, c.item);
        ASSERT_EQ(operation.has_value(), c.expected.has_value());
        // For refused items there is nothing further to compare, and reading the fields would
        // dereference an empty optional.
        if (!operation) continue;
        EXPECT_EQ(operation->itemId, c.expected->first);
        EXPECT_EQ(operation->parentId, c.expected->second);
        EXPECT_EQ(operation->isDir, c.isDir);
        EXPECT_EQ(operation->filename, c.item.filename);
    }
    // A missing local record is accepted as input and gives no event.
    EXPECT_FALSE(
        OperationItem::make(FileModificationType::Kind::fileDeletedOnSystem, std::optional<LocalItem>{}));
}

TEST(OperationRecords, KindsTextsAndIds) {
    // The text depends on the kind alone; the old name carried along does not appear in it.
    EXPECT_EQ(FileModificationType::fileRenamedOnServer("anything").actionKind(), "Renamed on Server");
    // Equality covers both the kind and its value: parents 5 and 6 differ, and so do the same
    // parent 5 on the server and on the system.
    EXPECT_NE(FileModificationType::fileMovedOnServer(5), FileModificationType::fileMovedOnServer(6));
    EXPECT_NE(FileModificationType::fileMovedOnServer(5), FileModificationType::fileMovedOnSystem(5));
    EXPECT_EQ(FileModificationType::fileRenamedOnSystem("a"), FileModificationType::fileRenamedOnSystem("a"));
    OperationItem item(FileModificationType::Kind::fileDeletedOnSystem, makeItem(4471, 812, "report.pdf"));
    // The parent id comes before the item id, followed by the name.
    EXPECT_EQ(item.description(), "Deleted on Mac: 812/4471, report.pdf");

    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // One optional sign must be followed by digits up to the end of the text. So "17a", a lone "+"
    // and "+-1" give nothing, and 12345678901234567890, which exceeds 64 signed bits, is refused
    // instead of wrapping. The largest value, 9223372036854775807, is still accepted.
    const Case ids[] = {{"+17", 17},
                        {"-3", -3},
                        {"17a", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-", std::nullopt},
                        {"+-1", std::nullopt},
                        {"12345678901234567890", std::nullopt},
                        {"9223372036854775807", INT64_MAX}};
    for (const auto& c : ids) EXPECT_EQ(parseDecimalInt64(c.text), c.expected) << c.text;

    // No error gives an empty text, the three errors below have short texts of their own, and
    // noItem falls back to the error's description.
    EXPECT_EQ(unsyncedErrorText(nullptr), "");
    EXPECT_EQ(unsyncedErrorText(CommonError(CommonError::fileSizeInvalid).clone()), "File too big");
    EXPECT_EQ(unsyncedErrorText(CommonError(CommonError::emptyFile).clone()), "Empty file");
    EXPECT_EQ(unsyncedErrorText(CommonError(CommonError::invalidFilename).clone()), "Invalid filename");
    EXPECT_EQ(unsyncedErrorText(CommonError(CommonError::noItem).clone()),
              CommonError(CommonError::noItem).description());

    // The date is parsed from text here and printed again in the same form, and the item's id
    // appears under the label idf.
    OperationHistory h(item, "", "Docs", "", "Deleted on Mac", *dateFromString("2024-01-02T03:04:05Z"));
    EXPECT_EQ(
        h.description(),
        "OperationHistory(\n    name: \"report.pdf\",\n    oldName: \"\",\n    directoryName: \"Docs\",\n"
        "    oldDirectoryName: \"\",\n    idf: 4471,\n    isDirectory: false,\n"
        "    actionKind: \"Deleted on Mac\",\n    dateUtc: \"2024-01-02T03:04:05Z\"\n)");
}

}  // namespace
}  // namespace tessel
