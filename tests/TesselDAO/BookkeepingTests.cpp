#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BookkeepingFixture.h"
#include "Domain/OperationHistory/StoreFileModificationUseCase.h"
#include "Utils/CommonError.h"

namespace tessel {
namespace {

using Kind = FileModificationType::Kind;
using platform::foundation::Seconds;
using testing::makeItem;

class BookkeepingTest : public ::testing::Test, protected testing::StoreFixture {
protected:
    BookkeepingTest() {
        localItems->paths = {{812, "Documents/Reports"}, {900, "Old"}};
        useCase.now = [this] { return clock; };
    }
    Date clock = platform::foundation::dateFromUnixSeconds(1'700'000'000);
    StoreFileModificationUseCase useCase;
    OperationItem upload{Kind::fileUploadedOnServer, makeItem(4471, 812, "report.pdf")};
};

TEST_F(BookkeepingTest, AnUnsyncedItemThenSyncedLeavesOneHistoryRowAndNoUnsyncedRow) {
    useCase.unsyncedItem(upload, nullptr);
    ASSERT_EQ(unsynced().size(), 1u);
    EXPECT_EQ(unsynced()[0].directoryName, "Documents/Reports");
    EXPECT_EQ(unsynced()[0].errorText, "");
    useCase.syncedItem(upload);
    EXPECT_TRUE(unsynced().empty());
    auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].actionKind, "Uploaded on Server");
    EXPECT_EQ(rows[0].idf, 4471);
    EXPECT_EQ(rows[0].directoryName, "Documents/Reports");
}

TEST_F(BookkeepingTest, APendingReportNeverReplacesAFailedTransferOnlyAnEarlierReport) {
    useCase.unsyncedItem(upload, CommonError(CommonError::fileSizeInvalid).clone());
    clock += Seconds(5);
    useCase.pendingItem(upload, nullptr);
    auto rows = unsynced();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].errorText, "File too big");
    EXPECT_FALSE(rows[0].isPending);

    useCase.syncedItem(upload);
    EXPECT_TRUE(unsynced().empty());

    useCase.pendingItem(upload, nullptr);
    clock += Seconds(5);
    useCase.pendingItem(upload, CommonError(CommonError::emptyFile).clone());
    rows = unsynced();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].isPending);
    EXPECT_EQ(rows[0].errorText, "Empty file");
    EXPECT_EQ(rows[0].dateUtc, clock);
}

TEST_F(BookkeepingTest, OldNamesOfRenamesAndMoves) {
    useCase.syncedItem(
        OperationItem(FileModificationType::fileRenamedOnSystem("old.pdf"), makeItem(1, 812, "new.pdf")));
    useCase.syncedItem(OperationItem(FileModificationType::fileMovedOnServer(900), makeItem(2, 812, "a")));
    useCase.syncedItem(OperationItem(FileModificationType::fileMovedOnServer(901), makeItem(3, 812, "b")));
    localItems->failingPaths = {902};
    useCase.syncedItem(OperationItem(FileModificationType::fileMovedOnSystem(902), makeItem(4, 0, "c")));
    auto rows = history();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].oldName, "old.pdf");
    EXPECT_EQ(rows[0].actionKind, "Renamed on Mac");
    EXPECT_EQ(rows[1].oldDirectoryName, "Old");
    EXPECT_EQ(rows[2].oldDirectoryName, "");     // no record of the old folder: empty path
    EXPECT_EQ(rows[3].oldDirectoryName, "902");  // the lookup failed: the id itself
    EXPECT_EQ(rows[3].directoryName, "");        // the root folder
}

TEST_F(BookkeepingTest, AFailedPathLookupStoresNothingAndKeepsTheUnsyncedRow) {
    useCase.unsyncedItem(upload, nullptr);
    localItems->failingPaths = {812};
    useCase.syncedItem(upload);
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(unsynced().size(), 1u);
}

TEST_F(BookkeepingTest, TheCleanRemovesPendingRowsAndDayOldRowsOfItemsStoredSince) {
    struct Row {
        const char* name;
        std::int64_t idf;
        double ageHours;
        bool pending;
        std::optional<double> localUpdatedHoursAgo;  // none: no local item; NaN: no update date
        bool kept;
    };
    const double noDate = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"25 h old, item stored since", 1, 25, false, 1.0, false},
        {"25 h old, item stored before", 2, 25, false, 26.0, true},
        {"25 h old, item without update date", 3, 25, false, noDate, true},
        {"25 h old, item gone", 4, 25, false, std::nullopt, false},
        {"23 h old, item stored since", 5, 23, false, 1.0, true},
        {"25 h old without server id", -1, 25, false, std::nullopt, true},
        {"pending, recent", 7, 0, true, 1.0, false},
    };
    std::vector<UnsyncedItem> records;
    for (const auto& r : rows) {
        UnsyncedItem u;
        u.idf = r.idf;
        u.name = r.name;
        u.isPending = r.pending;
        u.dateUtc = clock - Seconds(r.ageHours * 3600);
        records.push_back(u);
        if (!r.localUpdatedHoursAgo) continue;
        auto local = LocalItem::Entity();
        LocalItem(makeItem(r.idf, 1, r.name)).update(local);
        if (std::isnan(*r.localUpdatedHoursAgo))
            local.values["updateDate"] = std::monostate{};
        else
            local.values["updateDate"] =
                platform::store::dateValue(clock - Seconds(*r.localUpdatedHoursAgo * 3600));
        localItems->stored.emplace(r.idf, LocalItem::map(local));
    }
    ServiceRegistry::shared().get<UnsyncedItemRepositoryKey>()->save(records);
    useCase.cleanUnsyncedItems();
    std::set<std::string> left;
    for (const auto& u : unsynced()) left.insert(u.name);
    for (const auto& r : rows) EXPECT_EQ(left.count(r.name), r.kept ? 1u : 0u) << r.name;
}

TEST_F(BookkeepingTest, AFailedLookupStopsTheCleanBeforeLaterRows) {
    std::vector<UnsyncedItem> records;
    for (std::int64_t idf : {1, 2, 3}) {
        UnsyncedItem u;
        u.idf = idf;
        u.dateUtc = clock - Seconds(25 * 3600);
        records.push_back(u);
    }
    ServiceRegistry::shared().get<UnsyncedItemRepositoryKey>()->save(records);
    localItems->failingLookups = {2};
    useCase.cleanUnsyncedItems();
    EXPECT_EQ(localItems->lookups, (std::vector<std::int64_t>{1, 2}));
    auto rows = unsynced();
    ASSERT_EQ(rows.size(), 2u);  // 1 had no local item and went; 2 failed; 3 was not looked at
    EXPECT_EQ(rows[0].idf, 2);
    EXPECT_EQ(rows[1].idf, 3);
}

}  // namespace
}  // namespace tessel
