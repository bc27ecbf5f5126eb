// Item lookup, content fetch and deletion against the local fake service: the short reuse of a
// freshly stored record, what a missing or busy service does to the cache, the download files in
// the temporary folder, and the bookkeeping rows each leaves.

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "ExtensionIntegrationFixture.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/ItemIdentifier.h"
#include "Managers/NetworkManager.h"
#include "Utils/ItemIdentifierExtensions.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds both callback arguments of a lookup, so that a single future can carry them. The tests
// look at the error first: the item is only dereferenced once it is known to be there.
struct LookupAnswer {
    std::optional<fp::FileProviderItem> item;
    fp::ErrorPtr error;
};

// The three callback arguments of a fetch. A successful fetch is expected to bring file and item
// together with a null error; a failed or cancelled one, an error and no file.
struct FetchAnswer {
    std::optional<fs::path> file;
    std::optional<fp::FileProviderItem> item;
    fp::ErrorPtr error;
};

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened reads as
// an empty string, so the comparison with the expected contents fails instead of throwing.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "fetch-" and an upper-case UUID.
bool isFetchName(const std::string& name) {
    const std::string prefix = "fetch-";
    // The length is checked before anything is indexed: 6 characters of prefix and 36 of UUID make
    // 42, so the highest index read below, 6 + 35 = 41, is in range.
    if (name.size() != prefix.size() + 36 || !name.starts_with(prefix)) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[prefix.size() + i];
        // The dashes at these offsets split the 36 characters into groups of 8, 4, 4, 4 and 12.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The conditional binds more loosely than the || after it: at a dash position only '-'
        // passes, elsewhere the character must be a hexadecimal digit that is not lower-case. 'A'
        // and '7' pass, 'a' fails the second test and 'g' the first. The cast is there because
        // isxdigit is undefined for negative values.
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)) || std::islower(c)) return false;
    }
    return true;
}

// Lists direct entries only, subfolders included as entries, in no defined order, so callers
// should rely on the count and not on positions. A folder that does not exist makes the iterator
// throw.
std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

// Turns the extension's callback interface into futures and return values, so that a test can
// start several requests before waiting, or wait for one in a single expression.
class LookupFetchDelete : public ExtensionIntegrationFixture {
protected:
    std::future<LookupAnswer> lookUp(const fp::ItemIdentifier& identifier) {
        // The promise is shared with the callback because the answer may come after this function
        // has returned. It takes one answer only: a second call of the callback would make
        // set_value throw.
        auto answer = std::make_shared<std::promise<LookupAnswer>>();
        extension->item(identifier, fp::Request::other(), [answer](auto item, fp::ErrorPtr error) {
            answer->set_value({std::move(item), std::move(error)});
        });
        return answer->get_future();
    }
    std::future<FetchAnswer> fetch(const fp::ItemIdentifier& identifier,
                                   const std::optional<fp::ItemVersion>& version = std::nullopt) {
        auto answer = std::make_shared<std::promise<FetchAnswer>>();
        // The progress object that fetchContents returns is dropped here, so a fetch started this
        // way cannot be cancelled; the cancellation test calls the extension directly for that
        // reason.
        extension->fetchContents(identifier, version, fp::Request::other(),
                                 [answer](auto file, auto item, fp::ErrorPtr error) {
                                     answer->set_value({std::move(file), std::move(item), std::move(error)});
                                 });
        return answer->get_future();
    }
    // Blocks until the deletion is answered, which is why the callback can refer to a promise on
    // the stack. A null result means success. There is no timeout, so an answer that never comes
    // hangs the test.
    fp::ErrorPtr remove(const fp::ItemIdentifier& identifier) {
        std::promise<fp::ErrorPtr> answer;
        extension->deleteItem(identifier, {}, {}, fp::Request::other(),
                              [&](fp::ErrorPtr error) { answer.set_value(std::move(error)); });
        return answer.get_future().get();
    }
    // Counts the lookups the service has received for one item. The tests that expect an exact
    // number call clearRequests() first, since earlier requests would be counted too.
    std::size_t informationRequests(std::int64_t id) {
        return requestsTo("GET", "/home/rest/item/" + std::to_string(id) + "/information").size();
    }
    // Reads the store directly instead of going through lookUp(), so checking what is cached does
    // not depend on the lookup being tested.
    std::optional<LocalItem> record(std::int64_t id) { return extension->repository->item(id); }
};

TEST_F(LookupFetchDelete, AFileStoredLessThanTenSecondsAgoIsAnsweredFromTheCache) {
    LogRecorder log;
    const Item file = uploadFile("recent.txt", rootId(), "recent");
    const Item folder = createFolder("Recent folder", rootId());
    struct Case {
        const char* name;
        // A reference to one of the items above, which outlive the table; three rows share the
        // same file.
        const Item& item;
        std::chrono::seconds sinceStored;
        bool fromCache;
    };
    // The last row has an age of minus 60 seconds, which is still below ten, so the record counts
    // as recent.
    const Case cases[] = {
        {"a file stored 3 s ago", file, 3s, true},
        {"a file stored exactly 10 s ago: the limit is strict", file, 10s, false},
        {"a folder stored 3 s ago", folder, 3s, false},
        {"a file stored in the future (the clock went back)", file, -60s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row stores the record again and then places the clock relative to the date read
        // back from it. The age is therefore exact, whatever time the previous row left on the
        // clock.
        extension->repository->addOrUpdate(c.item);
        auto stored = record(c.item.itemId);
        ASSERT_TRUE(stored && stored->updateDate());
        setClock(*stored->updateDate() + c.sinceStored);
        fakeService().clearRequests();
        const auto identifier = std::to_string(c.item.itemId);
        const std::string reused = "item(" + identifier + "): " + c.item.name + ": use recent local item";
        // The recorder spans all rows, so the lines are counted before and after the lookup and
        // only the difference is compared. In the last row the first row's line for the same file
        // is already there: the count goes from 1 to 2, and the difference is 1.
        auto reuses = [&] {
            std::size_t count = 0;
            for (const auto& [type, category, message] : log.lines())
                if (type == LogType::debug && message == reused) ++count;
            return count;
        };
        const std::size_t reusesBefore = reuses();

        auto answer = lookUp(identifier).get();
        ASSERT_FALSE(answer.error) << answer.error->description();
        ASSERT_TRUE(answer.item);
        EXPECT_EQ(answer.item->filename, c.item.name);
        EXPECT_EQ(answer.item->itemIdentifier, identifier);
        // The two checks complement each other: a cached answer sends no request and logs one
        // reuse, an answer from the service sends one request and logs none.
        EXPECT_EQ(informationRequests(c.item.itemId), c.fromCache ? 0u : 1u);
        EXPECT_EQ(reuses() - reusesBefore, c.fromCache ? 1u : 0u);
    }
}

TEST_F(LookupFetchDelete, AMissingItemLeavesTheCacheABusyServiceKeepsIt) {
    // Each row gives the status the service answers and what must follow from it: whether the
    // record survives, which kind of error the caller sees, and the level and text of the log
    // line.
    struct Case {
        const char* name;
        int status;
        bool recordKept;
        bool missingItemError;  // 400 also means gone, yet only 404 is the host's missing-item error
        LogType level;
        const char* message;
    };
    const Case cases[] = {
        {"404: gone on the service", 404, false, true, LogType::debug, "not found"},
        {"400: gone as well", 400, false, false, LogType::debug, "not found"},
        {"429: the service is busy", 429, true, false, LogType::info, "should retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each row, so a line logged for an earlier status cannot satisfy this
        // row's check.
        LogRecorder log;
        // The status is part of the name, as in missing-404.txt, which gives every row an item of
        // its own.
        const Item file =
            uploadFile(std::string("missing-") + std::to_string(c.status) + ".txt", rootId(), "x");
        extension->repository->addOrUpdate(file);
        const auto identifier = std::to_string(file.itemId);
        // Old enough that the lookup goes to the service.
        setClock(*record(file.itemId)->updateDate() + 1h);
        // The pattern ends in $, and contains the identifier, so only the lookup of this item
        // fails; the upload and other items are answered as usual.
        fakeService().addFault({{"method", "GET"},
                                {"path", "/item/" + identifier + "/information$"},
                                {"status", c.status},
                                {"times", -1}});

        auto answer = lookUp(identifier).get();
        EXPECT_FALSE(answer.item);
        ASSERT_TRUE(answer.error);
        if (!c.missingItemError) {
            EXPECT_FALSE(fp::isFileProviderError(*answer.error, fp::FileProviderErrorCode::noSuchItem));
        } else {
            EXPECT_TRUE(fp::isFileProviderError(*answer.error, fp::FileProviderErrorCode::noSuchItem))
                << answer.error->description();
            // The error must also say which item is missing. If the key were absent, at() would
            // throw and the test would fail.
            EXPECT_EQ(answer.error->userInfo().at(platform::foundation::kItemIdentifierKey), identifier);
        }
        EXPECT_EQ(record(file.itemId).has_value(), c.recordKept);
        EXPECT_TRUE(log.contains(c.level, "item(" + identifier + "): " + c.message));
        fakeService().clearFaults();
    }
}

// The service answers a lookup or a fetch, and the answer is on its way while a rename sent from
// here is answered and stored: the older answer must not take the cache back to the old name,
// which the next lookups would then answer for ten seconds. A fetch still answers the version of
// the contents it brings.
TEST_F(LookupFetchDelete, AReadAnsweredBeforeAChangeStoredMeanwhileLeavesTheCacheWithTheChange) {
    struct Case {
        const char* name;
        bool fetch;
        const char* answered;
    };
    const Case cases[] = {
        {"a lookup answers the newer record", false, "renamed.txt"},
        {"a fetch answers the version it brings", true, "before.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test stores no record before the read, so the read has to ask the service and runs
        // into the held answer.
        Item file = uploadFile("before.txt", rootId(), "contents");
        const auto identifier = std::to_string(file.itemId);
        // Holding the answer for 1.5 seconds opens the window in which the rename is stored. The
        // returned rule lets the test ask below whether this very answer is being held.
        const auto rule = fakeService().addFault(
            {{"method", "GET"}, {"path", "/item/" + identifier + "/information$"}, {"holdMs", 1500}});
        std::future<std::optional<fp::FileProviderItem>> answered;
        // The read waits for its answer on another thread, leaving this one free to store the
        // rename meanwhile.
        if (c.fetch)
            answered = std::async(std::launch::async, [&] { return fetch(identifier).get().item; });
        else
            answered = std::async(std::launch::async, [&] { return lookUp(identifier).get().item; });
        // The result is kept and asserted only after the read has ended. If it is false, the
        // rename was not stored inside the window and the row would prove nothing about the order.
        const bool heldInTime = fakeService().holdsAnswer(rule);
        // The rename's answer, stored while the read's answer is held.
        Item renamed = file;
        // Only the local copy gets the new name. The service still has before.txt, so the held
        // answer carries the old name, as one made before the rename would.
        renamed.name = "renamed.txt";
        extension->repository->addOrUpdate(renamed);
        const auto item = answered.get();
        ASSERT_TRUE(heldInTime);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->filename, c.answered);
        // Required of both rows: the fetch may answer before.txt to its caller, but must not write
        // that name over the stored one.
        EXPECT_EQ(record(file.itemId)->filename(), "renamed.txt");
        fakeService().clearFaults();
    }
}

TEST_F(LookupFetchDelete, TwoFetchesWriteTwoFilesWithTheItemsContents) {
    // With the ending added, the file has 300,003 bytes. The different last three make a download
    // that lost its tail or mixed up its order show in the comparison.
    const std::string contents(300'000, 'q');
    const Item file = uploadFile("report.bin", rootId(), contents + "end");
    const auto identifier = std::to_string(file.itemId);

    // Both fetches are started before either is waited for, so they can overlap and would collide
    // if they shared a file name.
    auto first = fetch(identifier);
    auto second = fetch(identifier);
    const FetchAnswer answers[] = {first.get(), second.get()};
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer.error) << answer.error->description();
        ASSERT_TRUE(answer.file && answer.item);
        EXPECT_EQ(answer.file->parent_path(), extension->temporaryDirectoryURL());
        EXPECT_TRUE(isFetchName(answer.file->filename().string())) << *answer.file;
        EXPECT_EQ(readAll(*answer.file), contents + "end");
        // Compares the file with the item's own description of its contents, besides the byte
        // comparison with what was uploaded.
        EXPECT_TRUE(file.sameContents(*answer.file));
        EXPECT_EQ(answer.item->filename, "report.bin");
    }
    EXPECT_NE(*answers[0].file, *answers[1].file);
    // The files are the host's now: only they are in the folder, nothing half-written beside them.
    EXPECT_EQ(filesIn(extension->temporaryDirectoryURL()).size(), 2u);
    // Each download is one history row; no row is left waiting.
    std::size_t downloaded = 0;
    for (const auto& row : historyRows())
        if (row.actionKind == "Downloaded on Mac" && row.name == "report.bin") ++downloaded;
    EXPECT_EQ(downloaded, 2u);
    EXPECT_TRUE(unsyncedRows().empty());
    EXPECT_TRUE(record(file.itemId));
}

// The host fetches the version it has just listed: with that very version stored, the contents
// come without asking the service for the item; any other version is looked up first.
TEST_F(LookupFetchDelete, AFetchOfTheStoredVersionSkipsTheLookupAnyOtherVersionAsks) {
    const Item file = uploadFile("listed.txt", rootId(), "listed contents");
    const auto identifier = std::to_string(file.itemId);
    extension->repository->addOrUpdate(file);
    const auto stored = record(file.itemId);
    ASSERT_TRUE(stored);
    // A version has two parts. The table below changes one at a time, so a match on only the
    // content or only the metadata part would be caught by one of the last two rows.
    const fp::ItemVersion listed{stored->contentVersion(), stored->metadataVersion()};
    struct Case {
        const char* name;
        std::optional<fp::ItemVersion> version;
        std::size_t lookups;
    };
    const Case cases[] = {
        {"the stored version", listed, 0},
        {"no version", std::nullopt, 1},
        {"another content version", fp::ItemVersion{{std::byte{9}}, listed.metadataVersion}, 1},
        {"another metadata version", fp::ItemVersion{listed.contentVersion, {std::byte{9}}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeService().clearRequests();
        auto answer = fetch(identifier, c.version).get();
        ASSERT_FALSE(answer.error) << answer.error->description();
        ASSERT_TRUE(answer.file && answer.item);
        EXPECT_EQ(readAll(*answer.file), "listed contents");
        EXPECT_EQ(answer.item->filename, "listed.txt");
        // The answer carries the item's current version whichever one was asked for, since nothing
        // changes on the service between the rows.
        EXPECT_EQ(answer.item->itemVersion, listed);
        EXPECT_EQ(informationRequests(file.itemId), c.lookups);
    }
    std::size_t downloaded = 0;
    for (const auto& row : historyRows())
        if (row.actionKind == "Downloaded on Mac" && row.name == "listed.txt") ++downloaded;
    // Skipping the lookup must not skip the bookkeeping: four fetches leave four history rows, the
    // first included.
    EXPECT_EQ(downloaded, std::size(cases));
    EXPECT_TRUE(unsyncedRows().empty());
}

// The fetch of the stored version skips the lookup, and nothing else may tell it apart: a file
// deleted on the service is the missing item (its record dropped), and a fetched one ends with the
// item's own end line and a record stored afresh, as when the service was asked first.
TEST_F(LookupFetchDelete, AFetchOfTheStoredVersionAnswersAsTheLookupWould) {
    struct Case {
        const char* name;
        bool storedVersion;
        bool deletedOnService;
    };
    const Case cases[] = {
        {"looked up, present", false, false},
        {"stored version, present", true, false},
        {"looked up, deleted on the service", false, true},
        {"stored version, deleted on the service", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Item file = uploadFile(std::string(c.name) + ".txt", rootId(), "contents");
        const auto identifier = std::to_string(file.itemId);
        extension->repository->addOrUpdate(file);
        const auto stored = record(file.itemId);
        ASSERT_TRUE(stored && stored->updateDate());
        std::optional<fp::ItemVersion> version;
        // Left empty in the other rows, which makes the fetch look the item up first.
        if (c.storedVersion) version = fp::ItemVersion{stored->contentVersion(), stored->metadataVersion()};
        // Deleted through the network layer and not through the extension, so the local record
        // stays behind and the fetch itself has to find out that the file is gone.
        if (c.deletedOnService) NetworkManager::deleteItem(identifier);
        // Created after the set-up, so the checks below see only what is logged from the fetch
        // onwards.
        LogRecorder log;

        auto answer = fetch(identifier, version).get();
        EXPECT_FALSE(log.contains(LogType::debug, "download(" + identifier + "): no server item, end"));
        if (c.deletedOnService) {
            ASSERT_TRUE(answer.error);
            EXPECT_TRUE(fp::isFileProviderError(*answer.error, fp::FileProviderErrorCode::noSuchItem))
                << answer.error->description();
            EXPECT_FALSE(record(file.itemId));
            EXPECT_TRUE(log.contains(LogType::debug, "download(" + identifier + "): not found"));
            // A file that is gone is not a failed download to be shown, so no waiting row may bear
            // its name.
            for (const auto& row : unsyncedRows()) EXPECT_NE(row.name, file.name);
        } else {
            ASSERT_FALSE(answer.error) << answer.error->description();
            EXPECT_EQ(readAll(*answer.file), "contents");
            EXPECT_TRUE(log.contains(LogType::debug, "download(" + identifier + "): " + file.name + ", " +
                                                         file.modificationDate + ", end"));
            const auto after = record(file.itemId);
            ASSERT_TRUE(after && after->updateDate());
            // Strictly later: a record merely left as it was would have the same date and fail
            // here.
            EXPECT_GT(*after->updateDate(), *stored->updateDate());
        }
        EXPECT_EQ(filesIn(extension->temporaryDirectoryURL()).size(), c.deletedOnService ? 0u : 1u);
        // Emptied for the next row, whose count of 0 or 1 would otherwise include this row's file.
        for (const auto& leftover : filesIn(extension->temporaryDirectoryURL())) fs::remove(leftover);
    }
}

// A fetch the host cancels answers the cancellation, whichever call was under way: the host
// retries a cancelled request later, while any other failure backs the item off.
TEST_F(LookupFetchDelete, ACancelledFetchAnswersTheCancellation) {
    enum class Phase { lookup, transfer };
    struct Case {
        const char* name;
        bool storedVersion;
        Phase phase;
    };
    // There is no row for the stored version during the lookup, because that fetch makes none.
    const Case cases[] = {
        {"the stored version, during the transfer", true, Phase::transfer},
        {"another version, during the lookup", false, Phase::lookup},
        {"another version, during the transfer", false, Phase::transfer},
    };
    // Sixteen chunks of the fake's 256 KiB, paced at two a second: the first bytes arrive early,
    // the last ones seconds later.
    const std::string contents(4 << 20, 'z');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Item file = uploadFile(std::string(c.name) + ".bin", rootId(), contents);
        const auto identifier = std::to_string(file.itemId);
        extension->repository->addOrUpdate(file);
        const auto stored = record(file.itemId);
        ASSERT_TRUE(stored);
        std::optional<fp::ItemVersion> version;
        if (c.storedVersion) version = fp::ItemVersion{stored->contentVersion(), stored->metadataVersion()};
        // Slows down just the call to be interrupted. The $ tells the two paths apart: the
        // contents are at the bare item path, the lookup at the one ending in /information.
        if (c.phase == Phase::lookup)
            fakeService().addFault({{"method", "GET"},
                                    {"path", "/item/" + identifier + "/information$"},
                                    {"delayMs", 5000},
                                    {"times", 1}});
        else
            fakeService().addFault({{"method", "GET"},
                                    {"path", "/item/" + identifier + "$"},
                                    {"bytesPerSecond", 512 * 1024},
                                    {"times", 1}});

        auto answered = std::make_shared<std::promise<FetchAnswer>>();
        auto progress = extension->fetchContents(
            identifier, version, fp::Request::other(), [answered](auto file, auto item, fp::ErrorPtr error) {
                answered->set_value({std::move(file), std::move(item), std::move(error)});
            });
        // Cancelled once the call of this row is under way: the lookup asked for, or the first
        // bytes of the contents in.
        const double lookupShare = c.storedVersion ? 0.0 : 0.1;
        auto underWay = [&] {
            return c.phase == Phase::lookup ? progress->runningChildCount() > 0
                                            : progress->fractionCompleted() > lookupShare + 0.02;
        };
        struct Changes {
            std::mutex mutex;
            std::condition_variable changed;
        };
        // Shared with the handler, which the progress may still call after this row's locals are
        // gone, for instance when the wait below fails and the test returns early.
        auto changes = std::make_shared<Changes>();
        progress->setFractionHandler([changes](double) {
            // Taking the mutex before notifying keeps a change from slipping in between the
            // waiter's check of its condition and its going to sleep, where the notification would
            // be lost.
            std::lock_guard lock(changes->mutex);
            changes->changed.notify_all();
        });
        {
            // The block releases the lock before cancel() is called. Should cancelling change the
            // fraction, the handler would need the same mutex, and on this thread that would be a
            // deadlock. The condition is checked once before sleeping, so progress made before the
            // handler was set is not missed.
            std::unique_lock lock(changes->mutex);
            ASSERT_TRUE(changes->changed.wait_for(lock, 60s, underWay));
        }
        progress->cancel();

        auto answer = answered->get_future().get();
        EXPECT_FALSE(answer.file);
        ASSERT_TRUE(answer.error);
        // Domain and code are both compared, so a network error caused by the broken connection
        // does not pass for a cancellation.
        EXPECT_TRUE(answer.error->is(platform::foundation::kCocoaErrorDomain, 3072))
            << answer.error->description();
        EXPECT_TRUE(filesIn(extension->temporaryDirectoryURL()).empty());
        fakeService().clearFaults();
    }
}

// The host only takes over a file handed to it; a failed download must not leave its file behind.
TEST_F(LookupFetchDelete, AFailedDownloadLeavesNoFileAndARowWithTheError) {
    const Item file = uploadFile("cut.bin", rootId(), std::string(200'000, 'c'));
    const auto identifier = std::to_string(file.itemId);
    // Only the contents are cut, after 50,000 of 200,000 bytes. The lookup before them succeeds,
    // so the failure falls in the transfer, when part of the file may already be written.
    fakeService().addFault(
        {{"method", "GET"}, {"path", "/item/" + identifier + "$"}, {"cutAfterBytes", 50'000}, {"times", -1}});

    auto answer = fetch(identifier).get();
    EXPECT_FALSE(answer.file);
    EXPECT_FALSE(answer.item);
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(filesIn(extension->temporaryDirectoryURL()).empty());
    auto rows = unsyncedRows();
    // The failure is kept as a single waiting row with its error text, and the history, checked
    // last, stays empty: it must not list a download that did not complete.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].actionKind, "Downloaded on Mac");
    EXPECT_EQ(rows[0].name, "cut.bin");
    EXPECT_FALSE(rows[0].errorText.empty());
    EXPECT_TRUE(historyRows().empty());
}

TEST_F(LookupFetchDelete, ADeletionRemovesTheItemEverywhereAndRecordsIt) {
    const Item folder = createFolder("Projects", rootId());
    const Item file = uploadFile("plan.txt", folder.itemId, "plan");
    // Both are stored, the folder as well as the file, since the history row is expected to name
    // the folder the file was in.
    extension->repository->addOrUpdate(folder);
    extension->repository->addOrUpdate(file);
    const auto identifier = std::to_string(file.itemId);

    EXPECT_FALSE(remove(identifier));
    EXPECT_FALSE(record(file.itemId));
    // With the record gone the lookup cannot be answered from the cache, so the missing-item error
    // shows that the service has deleted the item too.
    auto gone = lookUp(identifier).get();
    ASSERT_TRUE(gone.error);
    EXPECT_TRUE(fp::isFileProviderError(*gone.error, fp::FileProviderErrorCode::noSuchItem));
    auto history = historyRows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].actionKind, "Deleted on Mac");
    EXPECT_EQ(history[0].name, "plan.txt");
    EXPECT_EQ(history[0].directoryName, "Projects");
    EXPECT_TRUE(unsyncedRows().empty());
}

TEST_F(LookupFetchDelete, ADeletionWithoutRecordOrRefusedByTheService) {
    // Never listed here: deleted on the service all the same, with nothing to record.
    const Item unknown = uploadFile("unlisted.txt", rootId(), "u");
    EXPECT_FALSE(remove(std::to_string(unknown.itemId)));
    EXPECT_EQ(requestsTo("POST", "/home/rest/item/delete").size(), 1u);
    EXPECT_TRUE(historyRows().empty());
    EXPECT_TRUE(unsyncedRows().empty());

    // Refused: the record stays and a row keeps the error.
    const Item kept = uploadFile("kept.txt", rootId(), "k");
    extension->repository->addOrUpdate(kept);
    // Set only now, so the first deletion above went through normally and just the second is
    // refused.
    fakeService().addFault({{"method", "POST"}, {"path", "/item/delete$"}, {"status", 500}, {"times", -1}});
    auto error = remove(std::to_string(kept.itemId));
    ASSERT_TRUE(error);
    EXPECT_TRUE(record(kept.itemId));
    auto rows = unsyncedRows();
    // The first half ended with no waiting rows, so this one can only come from the refused
    // deletion.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].actionKind, "Deleted on Mac");
    EXPECT_EQ(rows[0].name, "kept.txt");
    EXPECT_FALSE(rows[0].errorText.empty());
    EXPECT_TRUE(historyRows().empty());
}

}  // namespace
}  // namespace tessel::testing
