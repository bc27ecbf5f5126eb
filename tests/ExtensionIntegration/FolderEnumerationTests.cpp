// Folder enumeration against the local fake service: pages follow one another only while they
// come back full, every listed item is cached and asked for download, and a change request only
// compares the folder's date text.

#include <gtest/gtest.h>

#include <future>

#include "EnumerationObserver.h"
#include "ExtensionIntegrationFixture.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/ItemIdentifier.h"
#include "ItemEnumerator.h"
#include "Managers/NetworkManager.h"
#include "PageRecord.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;

// A listing observer with the host's page-size wish.
class SuggestingObserver final : public fp::FileProviderEnumerationObserver {
public:
    explicit SuggestingObserver(std::optional<std::int64_t> suggested) : suggested_(suggested) {}
    void didEnumerate(std::vector<fp::FileProviderItem> items) override {
        // Appends, so a listing delivered in several batches ends up whole. The parameter hides
        // the member, which is why this-> is needed.
        this->items.insert(this->items.end(), items.begin(), items.end());
    }
    // A promise takes one result, so an observer serves a single listing; a second finish would
    // throw.
    void finishEnumerating(std::optional<fp::Page> nextPage) override { finished.set_value(nextPage); }
    void finishEnumeratingWithError(fp::ErrorPtr error) override {
        // Stores a copy of the error, which finished.get() then throws on the test's thread. The
        // pointer must not be null.
        finished.set_exception(std::make_exception_ptr(*error));
    }
    std::optional<std::int64_t> suggestedPageSize() const override { return suggested_; }

    std::vector<fp::FileProviderItem> items;
    std::promise<std::optional<fp::Page>> finished;

private:
    std::optional<std::int64_t> suggested_;
};

// How a change request ended: on success the anchor is set and the error is null, on failure the
// anchor is empty and moreComing is false.
struct ChangeAnswer {
    std::optional<fp::SyncAnchor> anchor;
    bool moreComing = false;
    fp::ErrorPtr error;
};

class ChangeRecorder final : public fp::FileProviderChangeObserver {
public:
    void didUpdate(std::vector<fp::FileProviderItem> items) override { updated += items.size(); }
    void didDeleteItems(std::vector<fp::ItemIdentifier> identifiers) override {
        deleted += identifiers.size();
    }
    void finishEnumeratingChanges(fp::SyncAnchor anchor, bool moreComing) override {
        answer.set_value({std::move(anchor), moreComing, nullptr});
    }
    void finishEnumeratingWithError(fp::ErrorPtr error) override {
        answer.set_value({std::nullopt, false, std::move(error)});
    }
    // Plain counters suffice: changesSince reads them after the future is ready, and setting the
    // promise makes the earlier additions visible to that thread.
    std::size_t updated = 0, deleted = 0;
    std::promise<ChangeAnswer> answer;
};

class FolderEnumeration : public ExtensionIntegrationFixture {
protected:
    // The parameter hides the fixture's temporary folder of the same name; here it is the
    // identifier of a folder on the service.
    std::shared_ptr<fp::FileProviderEnumerator> enumeratorFor(const fp::ItemIdentifier& folder) {
        return extension->enumerator(folder, fp::Request::other());
    }
    // Turns the callback interface into a blocking call. The recorder lives until the function
    // returns, so an enumerator that never finishes would leave the test waiting here without a
    // timeout.
    ChangeAnswer changesSince(fp::FileProviderEnumerator& enumerator, fp::SyncAnchor anchor) {
        auto recorder = std::make_shared<ChangeRecorder>();
        auto answer = recorder->answer.get_future();
        enumerator.enumerateChanges(recorder, std::move(anchor));
        auto result = answer.get();
        EXPECT_EQ(recorder->updated + recorder->deleted, 0u);  // a folder never reports single changes
        return result;
    }
    // Filters by path but returns each request's target, in which the tests look for query
    // parameters such as the page size. The newest request comes last.
    std::vector<std::string> childrenQueries(std::int64_t folderId) {
        std::vector<std::string> targets;
        for (const auto& request :
             requestsTo("GET", "/home/rest/item/" + std::to_string(folderId) + "/children"))
            targets.push_back(request.value("target", ""));
        return targets;
    }
};

TEST_F(FolderEnumeration, PagesFollowOnlyAFullPage) {
    LogRecorder log;
    const Item folder = createFolder("Many", rootId());
    const auto identifier = std::to_string(folder.itemId);
    // Starting at 1000 gives each number four digits, so "child 1000" to "child 1199" sort the
    // same as text and as numbers. The 200 children fill one default page exactly.
    for (int i = 0; i < 200; ++i) createFolder("child " + std::to_string(1000 + i), folder.itemId);

    struct Case {
        const char* name;
        int extraChildren;
        std::size_t lastPageItems;
    };
    // The cases build on each other: a child added in one stays for the next, so their order
    // matters.
    const Case cases[] = {
        {"exactly 200 children: a second, empty page ends the listing", 0, 0},
        {"201 children: the second page holds the last one", 1, 1},
    };
    std::size_t downloadsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.extraChildren; ++i) createFolder("zz last", folder.itemId);
        auto enumerator = enumeratorFor(identifier);

        auto first = enumerateItems(*enumerator, fp::initialPageSortedByName());
        EXPECT_EQ(first.items.size(), 200u);
        ASSERT_TRUE(first.nextPage);
        // Page numbers count from zero, so record 1 names the second page. It also carries the
        // sort order, so that a later request continues the same listing.
        EXPECT_EQ(*first.nextPage, pageRecord(1, SortingType::name));
        auto second = enumerateItems(*enumerator, *first.nextPage);
        // With exactly 200 children the first page is full, which alone cannot show whether more
        // follow; the empty second page settles it.
        EXPECT_EQ(second.items.size(), c.lastPageItems);
        EXPECT_FALSE(second.nextPage);
        EXPECT_TRUE(log.contains(LogType::debug, "enumerator(" + identifier + "): next"));
        EXPECT_TRUE(log.contains(LogType::debug, "enumerator(" + identifier + "): end"));

        // Every listed item is in the cache, as the host receives it, and asked for download.
        for (const auto& page : {first, second})
            for (const auto& item : page.items) {
                EXPECT_EQ(item.parentItemIdentifier, identifier);
                EXPECT_TRUE(extension->repository->item(item.itemIdentifier)) << item.filename;
            }
        // The manager's tally runs on across the cases: the first waits for 200 + 0 = 200
        // requests, the second for 200 + 201 = 401. The wait allows for requests that arrive after
        // the listing has finished.
        const std::size_t listed = 200 + c.lastPageItems;
        EXPECT_TRUE(manager->waitForDownloadRequests(downloadsBefore + listed));
        downloadsBefore += listed;
    }
    // The date order of the host's other initial page is carried into the next page record.
    auto byDate = enumerateItems(*enumeratorFor(identifier), fp::initialPageSortedByDate());
    ASSERT_TRUE(byDate.nextPage);
    EXPECT_EQ(*byDate.nextPage, pageRecord(1, SortingType::date));
    // The by-date listing was the last one sent, so back() is its request. This shows that the
    // order reaches the service and not just the page record.
    EXPECT_NE(childrenQueries(folder.itemId).back().find("lastModified"), std::string::npos)
        << childrenQueries(folder.itemId).back();
}

TEST_F(FolderEnumeration, TheHostsPageSizeIsHonouredUpToWhatTheServiceSends) {
    const Item folder = createFolder("Sized", rootId());
    for (int i = 0; i < 3; ++i) createFolder("child " + std::to_string(i), folder.itemId);
    struct Case {
        const char* name;
        std::optional<std::int64_t> suggested;
        const char* size;
        bool nextPage;
    };
    // The folder has three children throughout, so a next page is due only when the size sent is
    // 3. A wish of 50,000 goes out as 1000, and three items leave that page short, which ends the
    // listing.
    const Case cases[] = {
        {"no wish: 200", std::nullopt, "size=200", false},
        {"a small wish is taken: a full page goes on", 3, "size=3", true},
        {"a wish above the cap is capped", 50'000, "size=1000", false},
        {"a senseless wish: 200", 0, "size=200", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the folder creation and the earlier cases, so that exactly one children request
        // can be expected below.
        fakeService().clearRequests();
        auto observer = std::make_shared<SuggestingObserver>(c.suggested);
        auto finished = observer->finished.get_future();
        // The test's own reference to the enumerator ends with this statement, so the listing has
        // to complete without the test keeping it alive.
        enumeratorFor(std::to_string(folder.itemId))->enumerateItems(observer, fp::initialPageSortedByName());
        EXPECT_EQ(finished.get().has_value(), c.nextPage);
        EXPECT_EQ(observer->items.size(), 3u);
        auto queries = childrenQueries(folder.itemId);
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_NE(queries[0].find(c.size), std::string::npos) << queries[0];
    }
}

TEST_F(FolderEnumeration, AnEmptyFolderEndsAtOnceAndAFailedListingIsMapped) {
    LogRecorder log;
    const Item folder = createFolder("Empty", rootId());
    const auto identifier = std::to_string(folder.itemId);
    auto empty = enumerateItems(*enumeratorFor(identifier), fp::initialPageSortedByName());
    EXPECT_TRUE(empty.items.empty());
    EXPECT_FALSE(empty.nextPage);
    EXPECT_TRUE(log.contains(LogType::debug, "enumerator(" + identifier + "): end"));
    EXPECT_TRUE(manager->downloadRequests().empty());

    // The pattern is anchored at its end, so it hits the children listing but not the requests for
    // the folder's own information. The fault stays in place until TearDown clears it.
    fakeService().addFault({{"method", "GET"}, {"path", "/children$"}, {"status", 403}, {"times", -1}});
    try {
        // The helper throws the error that the enumeration finished with; reaching FAIL means the
        // listing succeeded despite the 403.
        enumerateItems(*enumeratorFor(identifier), fp::initialPageSortedByName());
        FAIL() << "no error";
    } catch (const platform::foundation::Error& e) {
        EXPECT_TRUE(fp::isFileProviderError(e, fp::FileProviderErrorCode::notAuthenticated))
            << e.description();
    }
}

TEST_F(FolderEnumeration, AChangedDateTextExpiresTheAnchor) {
    LogRecorder log;
    const Item folder = createFolder("Watched", rootId());
    const auto identifier = std::to_string(folder.itemId);
    auto enumerator = enumeratorFor(identifier);

    std::promise<std::optional<fp::SyncAnchor>> current;
    // The callback writes to a local promise by reference, so the test waits for the result before
    // going on.
    enumerator->currentSyncAnchor([&](auto anchor) { current.set_value(std::move(anchor)); });
    const auto anchor = current.get_future().get();
    ASSERT_TRUE(anchor);
    const std::string date = NetworkManager::getItem(identifier).modificationDate;
    EXPECT_EQ(*anchor, folderAnchor(date));

    // The same text: no changes, whatever happened inside the folder.
    uploadFile("inside.txt", folder.itemId, "i");
    // The date is read again because the upload may have changed it; the request must carry the
    // text as the service gives it now.
    const std::string dateAfter = NetworkManager::getItem(identifier).modificationDate;
    auto same = changesSince(*enumerator, folderAnchor(dateAfter));
    ASSERT_FALSE(same.error) << same.error->description();
    EXPECT_EQ(same.anchor, folderAnchor(dateAfter));
    EXPECT_FALSE(same.moreComing);
    EXPECT_TRUE(log.contains(LogType::debug, "changes(" + identifier + "): no changes"));

    struct Case {
        const char* name;
        std::string systemDate;
    };
    // The second case replaces the final Z, so "2024-05-01T10:00:00Z" becomes
    // "2024-05-01T10:00:00+00:00": the same instant in other characters. Without a Z the cut would
    // remove part of the time itself.
    ASSERT_TRUE(dateAfter.ends_with("Z")) << dateAfter;
    const Case cases[] = {
        {"an older date", "2001-02-03T04:05:06Z"},
        {"the same instant written otherwise", dateAfter.substr(0, dateAfter.size() - 1) + "+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = changesSince(*enumerator, folderAnchor(c.systemDate));
        ASSERT_TRUE(changed.error);
        // An older date and an equal instant end alike, since any difference in the text expires
        // the anchor; the dates are not compared as times.
        EXPECT_TRUE(fp::isFileProviderError(*changed.error, fp::FileProviderErrorCode::syncAnchorExpired));
        EXPECT_TRUE(changed.error->userInfo().empty());
    }
    EXPECT_TRUE(log.contains(LogType::debug, "changes(" + identifier + "): update"));

    // A folder gone from the service: the change request ends with the missing-item error.
    fakeService().addFault({{"method", "GET"}, {"path", "/information$"}, {"status", 404}, {"times", -1}});
    // This anchor gave "no changes" above, so the error can come only from the failed lookup of
    // the folder and not from a differing date.
    auto gone = changesSince(*enumerator, folderAnchor(dateAfter));
    ASSERT_TRUE(gone.error);
    EXPECT_TRUE(fp::isFileProviderError(*gone.error, fp::FileProviderErrorCode::noSuchItem));
}

}  // namespace
}  // namespace tessel::testing
