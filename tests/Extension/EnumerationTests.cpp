// The enumerator entry, the enumerator base's task rules, and the bridge that lets the
// extension's own code wait for one page of any enumerator.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "EnumerationObserver.h"
#include "Enumerator.h"
#include "ExtensionFixture.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/VectorEnumerator.h"
#include "ItemEnumerator.h"
#include "Utils/CommonError.h"
#include "WorkingSetEnumerator.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

// The tests reach enumeration at three levels: the extension's `enumerator` entry, the requests of
// the enumerator base, and `enumerateItems`, which turns an observer's callbacks into one returned
// page or a thrown error. Scripted enumerators stand in for real ones: a test sets their callbacks
// first, then makes a request and steers the run through promises. Those callbacks capture the
// test's locals by reference, so a test waits for its `TaskRunner` to be idle before they go out
// of scope.
fp::FileProviderItem hostItem(const std::string& id) {
    return {id, fp::kRootContainerItemIdentifier, id + ".txt"};
}

class EnumeratorEntry : public ExtensionFixture {};

TEST_F(EnumeratorEntry, TheTrashHasNoEnumeratorAndCountsAsNoActivity) {
    makeExtension();
    // Made after the extension, so that lines logged while it was built cannot upset the check for
    // an empty log.
    LogRecorder log;
    const auto before = extension->lastActivityDate();
    // Sets the clock apart from `before`: without the step, activity recorded by the call would
    // carry the same date and go unnoticed.
    advance(std::chrono::seconds(5));
    try {
        extension->enumerator(fp::kTrashContainerItemIdentifier, fp::Request::other());
        FAIL() << "no error";
    } catch (const foundation::Error& error) {
        EXPECT_TRUE(fp::isFileProviderError(error, fp::FileProviderErrorCode::noSuchItem));
        EXPECT_EQ(error.userInfo().at(foundation::kItemIdentifierKey), fp::kTrashContainerItemIdentifier);
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(extension->lastActivityDate(), before);
    EXPECT_FALSE(extension->isShortPolling());
}

TEST_F(EnumeratorEntry, TheWorkingSetIsAlwaysTheSameObjectAndNoActivity) {
    LogRecorder log;
    makeExtension();
    const auto before = extension->lastActivityDate();
    advance(std::chrono::seconds(5));
    // The two calls differ in their kind of request, so the shared object cannot depend on who
    // asks.
    auto first = extension->enumerator(fp::kWorkingSetContainerItemIdentifier, fp::Request::other());
    auto second = extension->enumerator(fp::kWorkingSetContainerItemIdentifier, fp::Request::system());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, extension->workingSetEnumerator());
    EXPECT_EQ(extension->lastActivityDate(), before);
    EXPECT_FALSE(extension->isShortPolling());
    EXPECT_TRUE(log.contains(LogType::debug, "enumerator(<ws:1000>)"));
}

TEST_F(EnumeratorEntry, EachFolderRequestGetsANewEnumeratorAndCountsAsActivity) {
    makeExtension();
    advance(std::chrono::seconds(5));
    auto first = extension->enumerator("17", fp::Request::other());
    auto second = extension->enumerator("17", fp::Request::other());
    // Both pointers are still held here, so the second enumerator cannot have reused the address
    // of the first: unequal means newly made.
    EXPECT_NE(first, second);
    auto folder = std::dynamic_pointer_cast<ItemEnumerator>(first);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->itemExtensionId(), "17");
    EXPECT_EQ(extension->lastActivityDate(), clock());
    EXPECT_TRUE(waitForSleepers(1));
}

// An enumerator whose answers the test scripts.
class ScriptedEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    // Finishes at once with no items and no next page, so a test that scripts only `changes` can
    // still ask for items without waiting forever.
    std::function<void(const Observer&, std::stop_token)> items = [](const Observer& o, std::stop_token) {
        o->finishEnumerating(std::nullopt);
    };
    // Has no default: set it before the first change request, since calling an empty
    // `std::function` throws `std::bad_function_call`.
    std::function<void(const ChangeObserver&, std::stop_token)> changes;

protected:
    void performEnumerateItems(const Observer& observer, const fp::Page&, std::stop_token stop) override {
        items(observer, stop);
    }
    void performCurrentSyncAnchor(const AnchorCompletion& completion, std::stop_token) override {
        completion(fp::SyncAnchor{std::byte{1}});
    }
    void performEnumerateChanges(const ChangeObserver& observer, const fp::SyncAnchor&,
                                 std::stop_token stop) override {
        changes(observer, stop);
    }
};

// Ignores what changed and only signals the end, whether by success or by error. The promise can
// be set once, so each change run needs an observer of its own; a second finish would throw
// `std::future_error`.
class NullChangeObserver final : public fp::FileProviderChangeObserver {
public:
    void didUpdate(std::vector<fp::FileProviderItem>) override {}
    void didDeleteItems(std::vector<fp::ItemIdentifier>) override {}
    void finishEnumeratingChanges(fp::SyncAnchor, bool) override { finished.set_value(); }
    void finishEnumeratingWithError(fp::ErrorPtr) override { finished.set_value(); }
    std::promise<void> finished;
};

TEST(Enumerator, AnyRequestCancelsTheRunningChangeEnumeration) {
    foundation::TaskRunner runner;
    struct Case {
        const char* name;
        std::function<void(ScriptedEnumerator&)> request;
    };
    const Case cases[] = {
        {"items", [](ScriptedEnumerator& e) { enumerateItems(e, fp::initialPageSortedByName()); }},
        {"anchor",
         [](ScriptedEnumerator& e) {
             std::promise<void> answered;
             e.currentSyncAnchor([&](auto) { answered.set_value(); });
             answered.get_future().wait();
         }},
        {"changes",
         [](ScriptedEnumerator& e) { e.enumerateChanges(std::make_shared<NullChangeObserver>(), {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto enumerator = Enumerator::make<ScriptedEnumerator>(runner);
        std::promise<void> started;
        // The "changes" case enters the callback twice, but `started` may be set only once:
        // `exchange` returns true to the first run and false to the second. It is atomic as the
        // runs may overlap on different threads.
        std::atomic<bool> first{true};
        enumerator->changes = [&](const Enumerator::ChangeObserver& observer, std::stop_token stop) {
            if (first.exchange(false)) started.set_value();
            // The hour keeps the run going until its stop token ends the sleep, so a run that ends
            // promptly was cancelled.
            foundation::sleepFor(std::chrono::hours(1), stop);
            // A cancelled change run still finishes its own observer.
            observer->finishEnumeratingWithError(std::make_shared<foundation::CancellationError>());
        };
        auto observer = std::make_shared<NullChangeObserver>();
        enumerator->enumerateChanges(observer, {});
        // Makes sure the run is inside its callback, so that the request below meets a running
        // enumeration and not one yet to start.
        started.get_future().wait();
        // Taken before the request, because a new change run replaces the remembered task.
        auto running = enumerator->changesTask();
        c.request(*enumerator);
        EXPECT_TRUE(running->isCancelled());
        observer->finished.get_future().wait();
        // A new change run is the one remembered (and is not cancelled by its own start).
        if (std::string(c.name) == "changes") {
            EXPECT_NE(enumerator->changesTask(), running);
            EXPECT_FALSE(enumerator->changesTask()->isCancelled());
            // The second run sleeps for an hour too; left alone, it would hold up the wait for the
            // idle runner.
            enumerator->changesTask()->cancel();
        }
        // The callback refers to `started` and `first`, which end with this pass of the loop.
        runner.waitUntilIdle();
    }
}

TEST(EnumerationBridge, BatchesAccumulateInOrderAndTheFirstFinishWins) {
    foundation::TaskRunner runner;
    auto enumerator = Enumerator::make<ScriptedEnumerator>(runner);
    enumerator->items = [](const Enumerator::Observer& observer, std::stop_token) {
        observer->didEnumerate({hostItem("1"), hostItem("2")});
        observer->didEnumerate({hostItem("3")});
        observer->finishEnumerating(std::nullopt);
        // A second finish (or a late error) must not resume the waiting caller again.
        observer->finishEnumerating(fp::Page{std::byte{9}});
        observer->finishEnumeratingWithError(std::make_shared<foundation::CancellationError>());
    };
    auto page = enumerateItems(*enumerator, fp::initialPageSortedByDate());
    ASSERT_EQ(page.items.size(), 3u);
    EXPECT_EQ(page.items[0].itemIdentifier, "1");
    EXPECT_EQ(page.items[2].itemIdentifier, "3");
    // Tells which finish won: the first gave no next page, the second gave one.
    EXPECT_FALSE(page.nextPage);
    // The caller may resume at the first finish while the script is still making its late calls;
    // waiting here lets them happen within the test.
    runner.waitUntilIdle();
}

TEST(EnumerationBridge, TheEnumeratorsErrorIsThrownWithItsType) {
    // The error is handed over as a pointer to a general error, yet must be caught below as
    // `CommonError`; any other type would escape the handler and fail the test.
    fp::VectorEnumerator failing({{hostItem("1")}},
                                 {{0, std::make_shared<CommonError>(CommonError::noItem)}});
    try {
        enumerateItems(failing, fp::initialPageSortedByDate());
        FAIL() << "no error";
    } catch (const CommonError& error) {
        EXPECT_EQ(error, CommonError::noItem);
    }
}

TEST(EnumerationBridge, PagesFollowEachOtherUntilNone) {
    fp::VectorEnumerator host({{hostItem("1"), hostItem("2")}, {hostItem("3")}});
    std::vector<std::string> seen;
    std::optional<fp::Page> page = fp::initialPageSortedByDate();
    // The first pass collects 1 and 2 and gets a next page; the second collects 3 and gets none,
    // which ends the loop.
    while (page) {
        auto answer = enumerateItems(host, *page);
        for (const auto& item : answer.items) seen.push_back(item.itemIdentifier);
        page = answer.nextPage;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(EnumerationBridge, TheWaitEndsOnCancellationWhenTheEnumeratorNeverAnswers) {
    foundation::TaskRunner runner;
    auto enumerator = Enumerator::make<ScriptedEnumerator>(runner);
    std::shared_ptr<fp::FileProviderEnumerationObserver> kept;
    std::promise<void> asked;
    enumerator->items = [&](const Enumerator::Observer& observer, std::stop_token) {
        kept = observer;  // holds the observer and never finishes
        // Set after `kept` is stored, so the test thread, once past its wait on `asked`, can read
        // the pointer without a race.
        asked.set_value();
    };
    std::stop_source stop;
    // The call blocks until it is answered or stopped, so it needs a thread of its own while the
    // test requests the stop.
    auto waiting = std::async(std::launch::async, [&] {
        EXPECT_THROW(enumerateItems(*enumerator, fp::initialPageSortedByName(), stop.get_token()),
                     foundation::CancellationError);
    });
    // The stop must meet a wait already under way, and `kept` must be filled before it is used at
    // the end.
    asked.get_future().wait();
    stop.request_stop();
    waiting.get();
    // A late answer after the wait ended reaches nobody and breaks nothing.
    runner.waitUntilIdle();
    // The call that waited has already thrown and its stack is gone, so whatever the observer
    // writes to has to live as long as the observer itself.
    kept->finishEnumerating(std::nullopt);
}

}  // namespace
}  // namespace tessel::testing
