// The working set against the local fake service: the account listed in pages of a thousand with
// the full synchronisation marked only once the last page is out, the anchor taken from the
// service's change feed, the deletion pass trusting only a real "no such item", and one item's
// rename, move and edit of a single feed reported as three history rows. The stored change id is
// raised by two processes at once and never goes down.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DI/ServiceRegistry.h"
#include "Defaults/Suite.h"
#include "Domain/Coding/JsonCodec.h"
#include "ExtensionIntegrationFixture.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/ItemIdentifier.h"
#include "Managers/NetworkManager.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/SettingsManager.h"
#include "Managers/UserDefaultsManager.h"
#include "Network/Route.h"
#include "PageRecord.h"
#include "TemporaryFolder.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;

// Waits for the one answer an enumeration gives, on whichever thread it comes.
class Answer {
public:
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        ended_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return done_; });
    }

protected:
    std::mutex mutex_;

private:
    std::condition_variable ended_;
    bool done_ = false;
};

class PageAnswer final : public fp::FileProviderEnumerationObserver, public Answer {
public:
    void didEnumerate(std::vector<fp::FileProviderItem> items) override {
        std::lock_guard lock(mutex_);
        count += items.size();
        for (auto& item : items) parents[item.itemIdentifier] = item.parentItemIdentifier;
    }
    void finishEnumerating(std::optional<fp::Page> page) override {
        nextPage = std::move(page);
        finish();
    }
    void finishEnumeratingWithError(fp::ErrorPtr failure) override {
        error = std::move(failure);
        finish();
    }
    std::size_t count = 0;
    std::map<fp::ItemIdentifier, fp::ItemIdentifier> parents;  // item -> its parent, as listed
    std::optional<fp::Page> nextPage;
    fp::ErrorPtr error;
};

class ChangesAnswer final : public fp::FileProviderChangeObserver, public Answer {
public:
    void didUpdate(std::vector<fp::FileProviderItem> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) updated.push_back(item);
    }
    void didDeleteItems(std::vector<fp::ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        deleted.insert(deleted.end(), identifiers.begin(), identifiers.end());
    }
    void finishEnumeratingChanges(fp::SyncAnchor newAnchor, bool) override {
        anchor = std::move(newAnchor);
        finish();
    }
    void finishEnumeratingWithError(fp::ErrorPtr failure) override {
        error = std::move(failure);
        finish();
    }
    bool anchorExpired() const {
        return error && fp::isFileProviderError(*error, fp::FileProviderErrorCode::syncAnchorExpired);
    }
    std::vector<fp::FileProviderItem> updated;
    std::vector<fp::ItemIdentifier> deleted;
    std::optional<fp::SyncAnchor> anchor;
    fp::ErrorPtr error;
};

class WorkingSetSync : public ExtensionIntegrationFixture {
protected:
    std::shared_ptr<fp::FileProviderEnumerator> workingSet() {
        return extension->enumerator(fp::kWorkingSetContainerItemIdentifier, fp::Request::other());
    }
    // Lists the whole account once, as the host does first, so the full synchronisation is not
    // due and change requests are answered from the feed.
    void listEverything() {
        std::optional<fp::Page> page = fp::initialPageSortedByDate();
        auto enumerator = workingSet();
        while (page) {
            auto answer = std::make_shared<PageAnswer>();
            enumerator->enumerateItems(answer, *page);
            answer->wait();
            ASSERT_EQ(answer->error, nullptr) << answer->error->description();
            page = answer->nextPage;
        }
        runner->waitUntilIdle();
        ASSERT_TRUE(defaults()->fullSyncDate().has_value());
    }
    std::shared_ptr<ChangesAnswer> changesSince(std::int64_t changeId) {
        auto answer = std::make_shared<ChangesAnswer>();
        workingSet()->enumerateChanges(answer, workingSetAnchor(changeId));
        answer->wait();
        return answer;
    }
    std::int64_t currentAnchor() {
        std::optional<fp::SyncAnchor> anchor;
        Answer answered;
        workingSet()->currentSyncAnchor([&](std::optional<fp::SyncAnchor> value) {
            anchor = std::move(value);
            answered.finish();
        });
        answered.wait();
        EXPECT_TRUE(anchor.has_value());
        return anchor ? changeId(*anchor) : -1;
    }
    // The greatest change id of the service's feed for this user.
    std::int64_t feedHead() {
        const auto changes = NetworkManager::getModifications(0);
        return changes.empty() ? 0 : changes.back().changeId;
    }
    std::shared_ptr<UserDefaultsManager> defaults() {
        return ServiceRegistry::shared().get<UserDefaultsManagerKey>();
    }
};

TEST_F(WorkingSetSync, ListsTheAccountInPagesOfAThousandAndMarksTheFullSynchronisationOnlyAtTheEnd) {
    // Folders spread over a few parents so the listing is the account's, not one folder's.
    std::vector<std::int64_t> parents;
    for (int i = 0; i < 4; ++i) parents.push_back(createFolder("part " + std::to_string(i), rootId()).itemId);
    {
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, w] {
                for (int i = w; i < 2496; i += 4) createFolder("item " + std::to_string(i), parents[i % 4]);
            });
        for (auto& writer : writers) writer.join();
    }
    suite->remove("fullSyncDate");
    fakeService().clearRequests();

    std::optional<fp::Page> page = fp::initialPageSortedByDate();
    std::vector<std::size_t> counts;
    auto enumerator = workingSet();
    while (page) {
        ASSERT_FALSE(defaults()->fullSyncDate().has_value()) << "marked before the last page";
        auto answer = std::make_shared<PageAnswer>();
        enumerator->enumerateItems(answer, *page);
        answer->wait();
        ASSERT_EQ(answer->error, nullptr) << answer->error->description();
        counts.push_back(answer->count);
        page = answer->nextPage;
    }
    // The page is answered before the date is stored: wait for the listing task to end.
    runner->waitUntilIdle();
    EXPECT_EQ(counts, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_TRUE(defaults()->fullSyncDate().has_value());
    const auto listings = requestsTo("GET", "/home/rest/items");
    ASSERT_EQ(listings.size(), 3u);
    for (const auto& request : listings)
        EXPECT_NE(request.value("target", "").find("1000"), std::string::npos) << request.dump();
}

// A file stored a moment ago and deleted on the service since: a full listing leaves it out, and
// the host looks it up to learn whether it is gone. The cache must not answer for the service.
TEST_F(WorkingSetSync, AFileAFullListingLeftOutIsLookedUpOnTheServiceHoweverRecentlyStored) {
    const Item kept = uploadFile("kept.txt", rootId(), "kept");
    const Item gone = uploadFile("gone.txt", rootId(), "gone");
    extension->repository->addOrUpdate(kept);
    extension->repository->addOrUpdate(gone);
    NetworkManager::deleteItem(gone.itemIdentifier());
    listEverything();

    auto lookUp = [&](const Item& item) {
        std::promise<std::pair<std::optional<fp::FileProviderItem>, fp::ErrorPtr>> answer;
        extension->item(item.itemIdentifier(), fp::Request::other(), [&](auto found, fp::ErrorPtr error) {
            answer.set_value({std::move(found), std::move(error)});
        });
        return answer.get_future().get();
    };
    const auto [goneItem, goneError] = lookUp(gone);
    EXPECT_FALSE(goneItem);
    ASSERT_TRUE(goneError);
    EXPECT_TRUE(fp::isFileProviderError(*goneError, fp::FileProviderErrorCode::noSuchItem))
        << goneError->description();
    EXPECT_FALSE(extension->repository->item(gone.itemId));
    const auto [keptItem, keptError] = lookUp(kept);
    ASSERT_TRUE(keptItem) << keptError->description();
    EXPECT_EQ(keptItem->filename, "kept.txt");
}

TEST_F(WorkingSetSync, TheAnchorIsTheFeedsGreatestChangeIdAndAnEmptyFeedKeepsIt) {
    const Item folder = createFolder("Anchored", rootId());
    createFolder("inside", folder.itemId);
    const std::int64_t head = feedHead();
    ASSERT_GT(head, 0);
    suite->remove("lastChangeId");
    listEverything();

    EXPECT_EQ(currentAnchor(), head);
    runner->waitUntilIdle();  // the id is stored by a task of its own
    EXPECT_EQ(defaults()->lastChangeId(), head);

    auto unchanged = changesSince(head);
    ASSERT_EQ(unchanged->error, nullptr) << unchanged->error->description();
    EXPECT_EQ(unchanged->anchor, workingSetAnchor(head));
    EXPECT_TRUE(unchanged->updated.empty());

    // A feed the service cannot answer leaves the stored id as the anchor.
    createFolder("later", folder.itemId);
    fakeService().addFault(
        {{"method", "GET"}, {"path", "/account/modification$"}, {"status", 503}, {"times", -1}});
    EXPECT_EQ(currentAnchor(), head);
    fakeService().clearFaults();
    EXPECT_EQ(currentAnchor(), feedHead());
}

TEST_F(WorkingSetSync, TheDeletionPassDeletesOnlyWhatTheServiceSaysIsGone) {
    struct Case {
        const char* name;
        int status;
        bool deleted;
    };
    const Case cases[] = {
        {"404 deletes the item", 404, true},
        {"500 fails the run and keeps the item", 500, false},
        {"400 fails the run and keeps the item", 400, false},
    };
    const Item folder = createFolder("Watched", rootId());
    listEverything();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Item file =
            uploadFile(std::string("gone ") + std::to_string(c.status) + ".txt", folder.itemId, "x");
        const auto identifier = std::to_string(file.itemId);
        extension->repository->addOrUpdate(file);
        manager->setMaterializedItems(
            {{fp::FileProviderItem(identifier, std::to_string(folder.itemId), file.name)}});
        const std::int64_t before = feedHead();
        // Gone from the folder's listing, as a move elsewhere would leave it: only the item's own
        // look-up tells a deletion from a move, and only a real "no such item" deletes it here.
        NetworkManager::deleteItem(identifier);
        fakeService().addFault({{"method", "GET"},
                                {"path", "/item/" + identifier + "/information$"},
                                {"status", c.status},
                                {"times", -1}});

        auto answer = changesSince(before);
        fakeService().clearFaults();
        if (c.deleted) {
            ASSERT_EQ(answer->error, nullptr) << answer->error->description();
            EXPECT_EQ(answer->deleted, std::vector<fp::ItemIdentifier>{identifier});
            EXPECT_FALSE(extension->repository->storedItem(file.itemId).has_value());
            EXPECT_EQ(answer->anchor, workingSetAnchor(feedHead()));
        } else {
            EXPECT_TRUE(answer->anchorExpired());
            EXPECT_TRUE(answer->deleted.empty());
            EXPECT_TRUE(extension->repository->storedItem(file.itemId).has_value());
        }
    }
}

TEST_F(WorkingSetSync, ARenameAMoveAndAnEditOfOneItemInOneFeedAreThreeHistoryRows) {
    const Item from = createFolder("From", rootId());
    const Item to = createFolder("To", rootId());
    Item file = uploadFile("draft.txt", from.itemId, "first");
    listEverything();
    const std::int64_t before = feedHead();

    file.name = "final.txt";
    NetworkManager::renameItem(file);
    NetworkManager::moveItem(std::to_string(file.itemId), std::to_string(to.itemId));
    // New contents, dated an hour on so the edit is told apart from the upload it replaces.
    const auto contents = folder.path() / "edited";
    std::ofstream(contents, std::ios::binary) << "second, longer";
    const auto body =
        NetworkManager::uploadRequest(Route::uploadFile(std::to_string(to.itemId)).path, contents,
                                      "final.txt", platform::foundation::now() + std::chrono::hours(1));
    ASSERT_EQ(coding::decodeData<Item>(body).itemId, file.itemId) << "the upload replaced the same item";

    auto answer = changesSince(before);
    ASSERT_EQ(answer->error, nullptr) << answer->error->description();
    EXPECT_EQ(answer->anchor, workingSetAnchor(feedHead()));
    ASSERT_EQ(answer->updated.size(), 1u);
    EXPECT_EQ(answer->updated[0].itemIdentifier, std::to_string(file.itemId));
    EXPECT_EQ(answer->updated[0].filename, "final.txt");
    EXPECT_EQ(answer->updated[0].parentItemIdentifier, std::to_string(to.itemId));

    std::vector<std::string> kinds;
    for (const auto& row : historyRows())
        if (row.name == "final.txt") kinds.push_back(row.actionKind);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"Modified on Server", "Moved on Server", "Renamed on Server"}));
}

// The extension drops the stored configuration when it starts. Its first change run must still
// know the root folder's id before it names anything: the host's items at the top level name the
// root container as their parent, and a run that took the root's raw id for another folder skipped
// their deletions while the anchor moved past them for good.
TEST_F(WorkingSetSync, TheFirstChangeRunAfterAStartSeesDeletionsAtTheTopLevel) {
    struct Case {
        const char* name;
        bool configurationUnreachable;  // for the first run after the start
    };
    const Case cases[] = {
        {"the configuration is fetched before the run", false},
        {"no configuration: the run fails and the anchor stays", true},
    };
    const std::int64_t root = rootId();
    listEverything();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Item file = uploadFile(std::string("top ") + c.name + ".txt", root, "x");
        const auto identifier = std::to_string(file.itemId);
        extension->repository->addOrUpdate(file);
        manager->setMaterializedItems(
            {{fp::FileProviderItem(identifier, fp::kRootContainerItemIdentifier, file.name)}});
        const std::int64_t before = feedHead();
        NetworkManager::deleteItem(identifier);
        // As the start-up does.
        RootConfigurationManager::shared()->clean();

        if (c.configurationUnreachable) {
            fakeService().addFault({{"method", "GET"}, {"path", "/config$"}, {"status", 503}, {"times", -1}});
            auto refused = changesSince(before);
            fakeService().clearFaults();
            EXPECT_TRUE(refused->anchorExpired());
            EXPECT_TRUE(refused->deleted.empty());
            EXPECT_TRUE(extension->repository->storedItem(file.itemId).has_value());
        }
        auto answer = changesSince(before);
        ASSERT_EQ(answer->error, nullptr) << answer->error->description();
        EXPECT_EQ(answer->deleted, std::vector<fp::ItemIdentifier>{identifier});
        EXPECT_FALSE(extension->repository->storedItem(file.itemId).has_value());
        EXPECT_EQ(answer->anchor, workingSetAnchor(feedHead()));
    }
}

// The same for the other first requests of a host: its listing and its lookups of items at the
// top level must name the root container as their parent, never the root's raw id.
TEST_F(WorkingSetSync, AfterAStartListingsAndLookupsNameTheRootContainer) {
    const std::int64_t root = rootId();
    const Item file = uploadFile("at the top.txt", root, "top");
    const auto identifier = std::to_string(file.itemId);

    RootConfigurationManager::shared()->clean();
    auto page = std::make_shared<PageAnswer>();
    workingSet()->enumerateItems(page, fp::initialPageSortedByDate());
    page->wait();
    ASSERT_EQ(page->error, nullptr) << page->error->description();
    ASSERT_TRUE(page->parents.contains(identifier));
    EXPECT_EQ(page->parents[identifier], fp::kRootContainerItemIdentifier);
    runner->waitUntilIdle();

    RootConfigurationManager::shared()->clean();
    std::promise<std::pair<std::optional<fp::FileProviderItem>, fp::ErrorPtr>> looked;
    extension->item(identifier, fp::Request::other(), [&](auto item, fp::ErrorPtr error) {
        looked.set_value({std::move(item), std::move(error)});
    });
    auto [item, error] = looked.get_future().get();
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->parentItemIdentifier, fp::kRootContainerItemIdentifier);
}

// A file the host failed to create keeps a temporary identifier of the host's in its materialised
// set. It names nothing on the service: the run must neither ask for it nor fail on it.
TEST_F(WorkingSetSync, TheHostsTemporaryIdentifiersAreNotAskedForAndTheRunGoesOn) {
    const Item folder = createFolder("With a draft", rootId());
    const Item file = uploadFile("gone.txt", folder.itemId, "g");
    const auto identifier = std::to_string(file.itemId);
    extension->repository->addOrUpdate(file);
    listEverything();
    const auto folderId = std::to_string(folder.itemId);
    manager->setMaterializedItems({{fp::FileProviderItem("local-4242", folderId, "draft.txt"),
                                    fp::FileProviderItem(identifier, folderId, file.name)}});
    const std::int64_t before = feedHead();
    NetworkManager::deleteItem(identifier);

    auto answer = changesSince(before);
    ASSERT_EQ(answer->error, nullptr) << answer->error->description();
    EXPECT_EQ(answer->deleted, std::vector<fp::ItemIdentifier>{identifier});
    EXPECT_EQ(answer->anchor, workingSetAnchor(feedHead()));
    std::size_t deletedRows = 0;
    for (const auto& row : historyRows())
        if (row.actionKind == "Deleted on Server" && row.name == "gone.txt") ++deletedRows;
    EXPECT_EQ(deletedRows, 1u);
}

// ---- Two processes raising the stored change id at once ----

constexpr const char* kWriterSuite = "TESSEL_CHANGE_ID_WRITER_SUITE";
constexpr const char* kWriterOrder = "TESSEL_CHANGE_ID_WRITER_ORDER";

// The child half: raises the id in the suite it is given, ascending or descending, and says when
// it starts so both processes write at the same time.
TEST(ChangeIdWriterChild, Raises) {
    const char* path = std::getenv(kWriterSuite);
    const char* order = std::getenv(kWriterOrder);
    if (!path || !order) GTEST_SKIP() << "started by ChangeIdWriters.NeverLowerTheStoredId";
    auto& registry = ServiceRegistry::shared();
    registry.resetForTesting();
    registry.install<UserDefaultsManagerKey>(
        std::make_shared<UserDefaultsManager>(std::make_shared<platform::defaults::Suite>(path)));
    SettingsManager settings;
    const bool ascending = std::string(order) == "ascending";
    for (std::int64_t step = 0; step < 300; ++step)
        settings.raiseLastChangeId(ascending ? 1 + 2 * step : 600 - 2 * step);
    registry.resetForTesting();
}

TEST(ChangeIdWriters, NeverLowerTheStoredId) {
    TemporaryFolder folder;
    const auto path = folder.path() / "UserDefaults.sqlite";
    auto suite = std::make_shared<platform::defaults::Suite>(path);
    auto reader = std::make_shared<UserDefaultsManager>(suite);

    setenv(kWriterSuite, path.c_str(), 1);
    setenv(kWriterOrder, "ascending", 1);
    ChildProcess ascending("/proc/self/exe", {"--gtest_filter=ChangeIdWriterChild.Raises"});
    setenv(kWriterOrder, "descending", 1);
    ChildProcess descending("/proc/self/exe", {"--gtest_filter=ChangeIdWriterChild.Raises"});
    unsetenv(kWriterSuite);
    unsetenv(kWriterOrder);

    int ascendingStatus = -1, descendingStatus = -1;
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        ascendingStatus = ascending.wait();
        descendingStatus = descending.wait();
        finished = true;
    });
    // Read while both write: the stored id may only ever grow.
    std::int64_t last = 0;
    std::vector<std::int64_t> lowered;
    while (!finished) {
        const std::int64_t now = reader->lastChangeId();
        if (now < last) lowered.push_back(now);
        last = std::max(last, now);
    }
    waiter.join();
    EXPECT_EQ(ascendingStatus, 0);
    EXPECT_EQ(descendingStatus, 0);
    EXPECT_TRUE(lowered.empty()) << "the stored id went down " << lowered.size() << " times";
    EXPECT_EQ(reader->lastChangeId(), 600);
}

}  // namespace
}  // namespace tessel::testing
