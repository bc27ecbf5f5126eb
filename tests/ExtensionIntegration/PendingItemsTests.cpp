// Pending items against the real store: each notice rebuilds the pending rows from the host's
// list, choosing each row's kind by comparing the host's item with the cached record; notices
// that overlap never make two passes run at once.

#include <gtest/gtest.h>

#include <condition_variable>

#include "ExtensionIntegrationFixture.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/VectorEnumerator.h"
#include "FileProvider/ItemIdentifier.h"
#include "FileProviderItemBridge.h"
#include "Managers/RootConfigurationManager.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

fp::ErrorPtr transferError(const std::string& text) {
    return std::make_shared<foundation::Error>("test", 7, text);
}

class PendingItems : public ExtensionIntegrationFixture {
protected:
    // The host's item for a cached record, as the host would list it with nothing changed.
    fp::FileProviderItem cachedAsHostItem(const Item& item) {
        return fileProviderItem(extension->repository->addOrUpdate(item));
    }
    void notifyAndWait() {
        extension->pendingItemsDidChange(nullptr);
        runner->waitUntilIdle();
    }
};

TEST_F(PendingItems, EachPendingItemIsRecordedWithTheKindOfItsDifference) {
    const std::int64_t root = rootId();
    const Item folder = createFolder("Elsewhere", root);
    extension->repository->addOrUpdate(folder);
    struct Case {
        std::string name;  // the host's name for the item
        std::function<fp::FileProviderItem()> hostItem;
        const char* actionKind;
        std::string oldName;
        std::string errorText;
    };
    auto file = [&](const std::string& name) { return cachedAsHostItem(uploadFile(name, root, name)); };
    const Case cases[] = {
        {"new.txt",
         [] { return fp::FileProviderItem("host-temporary-1", fp::kRootContainerItemIdentifier, "new.txt"); },
         "New on Mac", "", ""},
        {"renamed and moved.txt",
         [&] {
             auto item = file("before rename.txt");
             item.filename = "renamed and moved.txt";
             item.parentItemIdentifier = std::to_string(folder.itemId);
             return item;
         },
         "Renamed on Mac", "before rename.txt", ""},
        {"moved.txt",
         [&] {
             auto item = file("moved.txt");
             item.parentItemIdentifier = std::to_string(folder.itemId);
             return item;
         },
         "Moved on Mac", "", ""},
        {"no date.txt",
         [&] {
             auto item = file("no date.txt");
             item.contentModificationDate.reset();  // the host does not say
             return item;
         },
         "Modified on Mac", "", ""},
        {"other date.txt",
         [&] {
             auto item = file("other date.txt");
             item.contentModificationDate =
                 std::optional<foundation::Date>(foundation::dateFromUnixSeconds(5));
             item.isDownloading = true;
             return item;
         },
         "Modified on Mac", "", ""},
        {"downloading.txt",
         [&] {
             auto item = file("downloading.txt");
             item.isDownloading = true;
             item.downloadingError = transferError("download refused");
             item.isUploading = true;
             return item;
         },
         "Downloaded on Mac", "", "download refused"},
        {"uploading.txt",
         [&] {
             auto item = file("uploading.txt");
             item.isDownloading = false;
             item.isUploading = true;
             item.uploadingError = transferError("upload refused");
             return item;
         },
         "Uploaded on Server", "", "upload refused"},
        {"waiting.txt", [&] { return file("waiting.txt"); }, "Pending on Mac", "", ""},
    };
    std::vector<fp::FileProviderItem> hostItems;
    for (const auto& c : cases) hostItems.push_back(c.hostItem());
    // Two pages, so the pass goes on past the first.
    manager->setPendingItems(
        {{hostItems.begin(), hostItems.begin() + 3}, {hostItems.begin() + 3, hostItems.end()}});
    LogRecorder log;
    notifyAndWait();

    auto rows = unsyncedRows();
    EXPECT_EQ(rows.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t found = 0;
        for (const auto& row : rows) {
            if (row.name != c.name) continue;
            ++found;
            EXPECT_EQ(row.actionKind, c.actionKind);
            EXPECT_TRUE(row.isPending);
            EXPECT_EQ(row.oldName, c.oldName);
            EXPECT_EQ(row.errorText, c.errorText);
        }
        EXPECT_EQ(found, 1u);
    }
    EXPECT_TRUE(log.contains(LogType::debug, "pending items: 3"));
    EXPECT_TRUE(log.contains(LogType::debug, "pending items: 5"));
    EXPECT_TRUE(log.contains(LogType::debug, "pending: 8 pending item(s)"));

    // The next pass starts from scratch: what the host no longer lists is no longer pending.
    manager->setPendingItems({{hostItems.back()}});
    notifyAndWait();
    rows = unsyncedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "waiting.txt");
}

// The host's list of pending items, answering only when the test lets it: a pass can be held in
// the middle of its listing.
class HeldPendingList final : public fp::FileProviderEnumerator {
public:
    explicit HeldPendingList(std::vector<fp::FileProviderItem> items) : list_({std::move(items)}) {}
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fp::FileProviderEnumerationObserver> observer,
                        fp::Page page) override {
        {
            std::unique_lock lock(mutex_);
            ++passes_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        list_.enumerateItems(std::move(observer), std::move(page));
    }
    void enumerateChanges(std::shared_ptr<fp::FileProviderChangeObserver> observer,
                          fp::SyncAnchor anchor) override {
        list_.enumerateChanges(std::move(observer), std::move(anchor));
    }
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override {
        list_.currentSyncAnchor(std::move(completion));
    }
    bool waitForPasses(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return passes_ >= count; });
    }
    int passes() {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    fp::VectorEnumerator list_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int passes_ = 0;
    bool released_ = false;
};

TEST_F(PendingItems, NoticesDuringAPassMakeOneMorePassNeverAParallelOne) {
    const fp::FileProviderItem pending("host-temporary-9", fp::kRootContainerItemIdentifier, "draft.txt");
    auto list = std::make_shared<HeldPendingList>(std::vector<fp::FileProviderItem>{pending});
    manager->setPendingEnumerator(list);

    int completions = 0;
    for (int i = 0; i < 4; ++i) extension->pendingItemsDidChange([&] { ++completions; });
    // Every notice is answered at once, while the first pass is still held.
    EXPECT_EQ(completions, 4);
    ASSERT_TRUE(list->waitForPasses(1));
    list->release();
    runner->waitUntilIdle();
    // The first pass, then one for all the notices that came during it.
    EXPECT_EQ(list->passes(), 2);
    auto rows = unsyncedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "draft.txt");
    EXPECT_EQ(rows[0].actionKind, "New on Mac");

    // Once idle, the next notice starts a new pass.
    extension->pendingItemsDidChange(nullptr);
    runner->waitUntilIdle();
    EXPECT_EQ(list->passes(), 3);
    EXPECT_EQ(unsyncedRows().size(), 1u);
}

// A pass that fails (here the host cannot read its own list) must not keep later notices from
// running passes: the pending rows would otherwise never change again until a restart.
TEST_F(PendingItems, APassThatFailsLeavesTheNextNoticeItsOwnPass) {
    manager->failNextPendingRequest(transferError("the host state is locked"));
    notifyAndWait();
    EXPECT_TRUE(unsyncedRows().empty());

    manager->setPendingItems(
        {{fp::FileProviderItem("host-temporary-5", fp::kRootContainerItemIdentifier, "after.txt")}});
    notifyAndWait();
    auto rows = unsyncedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "after.txt");
    EXPECT_EQ(rows[0].actionKind, "New on Mac");
}

// The extension drops the stored configuration when it starts; the first pass after that still
// compares a top-level item's parent as the root container, and does not take it for moved.
TEST_F(PendingItems, AfterAStartATopLevelItemIsNotTakenForMoved) {
    const auto hostItem = cachedAsHostItem(uploadFile("top.txt", rootId(), "top"));
    ASSERT_EQ(hostItem.parentItemIdentifier, fp::kRootContainerItemIdentifier);
    manager->setPendingItems({{hostItem}});
    // As the start-up does.
    RootConfigurationManager::shared()->clean();
    notifyAndWait();
    auto rows = unsyncedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "top.txt");
    EXPECT_EQ(rows[0].actionKind, "Pending on Mac");
}

TEST_F(PendingItems, TheEndOfAnImportIsLoggedFirstThenRebuildsThePendingRows) {
    manager->setPendingItems(
        {{fp::FileProviderItem("host-temporary-3", fp::kRootContainerItemIdentifier, "imported.txt")}});
    LogRecorder log;
    bool completed = false;
    extension->importDidFinish([&] { completed = true; });
    EXPECT_TRUE(completed);
    runner->waitUntilIdle();
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::get<0>(lines.front()), LogType::info);
    EXPECT_EQ(std::get<2>(lines.front()), "End of the migration process");
    auto rows = unsyncedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "imported.txt");
}

}  // namespace
}  // namespace tessel::testing
