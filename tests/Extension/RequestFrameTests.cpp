// The frame every request with a completion shares: the trash refusal, the task priority, the
// progress whose cancellation cancels the task, and exactly one completion whatever happens.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "ExtensionFixture.h"
#include "FileProvider/FileProviderError.h"
#include "Foundation/CocoaError.h"
#include "Http/HttpError.h"
#include "Utils/CommonError.h"
#include "Utils/ItemIdentifierExtensions.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;
using foundation::TaskPriority;

// Only the id and the name vary. The date is fixed, so a test can compare the end line of an
// operation, which contains it, with literal text.
Item serverItem(std::int64_t id, const std::string& name) {
    Item item;
    item.itemId = id;
    item.parentId = 1000;
    item.name = name;
    item.modificationDate = "2024-01-02T03:04:05Z";
    return item;
}

class RequestFrame : public ExtensionFixture {};

TEST_F(RequestFrame, TheTrashIsRefusedAtOnceYetCountsAsActivity) {
    makeExtension();
    // Created after makeExtension(), so whatever the setup may log does not count against the
    // empty log expected at the end.
    LogRecorder log;
    const fp::ItemIdentifier trash = fp::kTrashContainerItemIdentifier;
    fp::FileProviderItem trashItem{trash, fp::kRootContainerItemIdentifier, "Trash"};
    // Each entry: sends a request for the trash, answering with the error its completion got
    // (a counter checks it ran exactly once before the entry returned).
    struct Case {
        const char* name;
        // The completion captures both references, which are locals of the loop below. That holds
        // only because a refusal answers before send returns; a later answer would write to
        // variables that are gone.
        std::function<fp::ProgressPtr(int& calls, fp::ErrorPtr& error)> send;
    };
    const Case cases[] = {
        {"item",
         [&](int& calls, fp::ErrorPtr& error) {
             return extension->item(trash, fp::Request::fileViewer(), [&](auto item, fp::ErrorPtr e) {
                 ++calls;
                 EXPECT_FALSE(item);
                 error = e;
             });
         }},
        {"fetch",
         [&](int& calls, fp::ErrorPtr& error) {
             return extension->fetchContents(trash, std::nullopt, fp::Request::system(),
                                             [&](auto url, auto item, fp::ErrorPtr e) {
                                                 ++calls;
                                                 EXPECT_FALSE(url);
                                                 EXPECT_FALSE(item);
                                                 error = e;
                                             });
         }},
        {"delete",
         [&](int& calls, fp::ErrorPtr& error) {
             return extension->deleteItem(trash, {}, {}, fp::Request::other(), [&](fp::ErrorPtr e) {
                 ++calls;
                 error = e;
             });
         }},
        {"modify",
         [&](int& calls, fp::ErrorPtr& error) {
             // The item's own identifier is the trash while its parent is the root, so it is the
             // identifier that leads to the refusal and not the place of the item.
             return extension->modifyItem(trashItem, {}, fp::ItemFields::filename, std::nullopt, {},
                                          fp::Request::other(),
                                          [&](auto item, fp::ItemFields pending, bool fetch, fp::ErrorPtr e) {
                                              ++calls;
                                              EXPECT_FALSE(item);
                                              // A refused change reports no fields as still
                                              // pending and asks for no fetch; the error alone
                                              // carries the outcome.
                                              EXPECT_TRUE(pending.isEmpty());
                                              EXPECT_FALSE(fetch);
                                              error = e;
                                          });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock moves before each request, so lastActivityDate() equals clock() only if this
        // very request recorded activity. Without the step, the date left by the entry before
        // would pass too.
        advance(std::chrono::seconds(7));
        int calls = 0;
        fp::ErrorPtr error;
        auto progress = c.send(calls, error);
        EXPECT_EQ(calls, 1);  // at once, on the caller's thread
        ASSERT_TRUE(error);
        EXPECT_TRUE(fp::isFileProviderError(*error, fp::FileProviderErrorCode::noSuchItem));
        EXPECT_EQ(error->userInfo().at(foundation::kItemIdentifierKey), trash);
        // A refusal hands back a progress with no units, while a request that was started has 100,
        // as the creation test below checks.
        EXPECT_EQ(progress->totalUnitCount(), 0);
        EXPECT_EQ(extension->lastActivityDate(), clock());
    }
    // Nothing logged for a refusal, and no task was started but the polling loop.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(waitForSleepers(1));
    EXPECT_TRUE(extension->isShortPolling());
}

// Here the trash is only the parent, and the item has an identifier of its own. The request
// therefore starts and fails later with some other error, not with noSuchItem.
TEST_F(RequestFrame, ACreationInTheTrashIsNotRefused) {
    makeExtension();
    fp::FileProviderItem inTrash{"host-temporary-1", fp::kTrashContainerItemIdentifier, "a.txt"};
    std::promise<fp::ErrorPtr> answered;
    auto progress =
        extension->createItem(inTrash, fp::ItemFields::contents, std::nullopt, {}, fp::Request::other(),
                              [&](auto, fp::ItemFields, bool, fp::ErrorPtr e) { answered.set_value(e); });
    EXPECT_EQ(progress->totalUnitCount(), 100);
    // Blocks until the completion has run, which also keeps the promise it captured by reference
    // alive for as long as it is needed.
    auto error = answered.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_FALSE(fp::isFileProviderError(*error, fp::FileProviderErrorCode::noSuchItem));
}

TEST_F(RequestFrame, TheTaskRunsAtThePriorityOfTheRequest) {
    makeExtension();
    struct Case {
        const char* name;
        fp::Request request;
        TaskPriority expected;
    };
    // The first flag stands for the file viewer and the second for the system. The row with both
    // set fixes the order of the choice: testing the system flag first would give background
    // instead of medium.
    const Case cases[] = {
        {"file viewer: medium", fp::Request{true, false}, TaskPriority::medium},
        {"file viewer wins over system", fp::Request{true, true}, TaskPriority::medium},
        {"system: background", fp::Request{false, true}, TaskPriority::background},
        {"other: low", fp::Request{false, false}, TaskPriority::low},
    };
    EXPECT_EQ(static_cast<int>(TaskPriority::medium), 21);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mapping is checked by itself here, and below the priority the body really sees. A
        // correct mapping that never reached the task would fail only the second check.
        EXPECT_EQ(taskPriority(c.request), c.expected);
        std::promise<TaskPriority> ran;
        std::promise<void> completed;
        extension->performOperation(
            "download", "42", c.request,
            [&](const fp::ProgressPtr&, std::stop_token) -> std::optional<Item> {
                // Read inside the body, since Task::current() has to name the task that runs the
                // request and not the thread of the test.
                ran.set_value(foundation::Task::current()->priority());
                return std::nullopt;
            },
            [&](auto, fp::ErrorPtr) { completed.set_value(); });
        EXPECT_EQ(ran.get_future().get(), c.expected);
        // The completion may still be on its way when the body has reported its priority. Both
        // promises are locals of this iteration, so it must not end before both are set.
        completed.get_future().get();
    }
}

TEST_F(RequestFrame, AnOperationStoresItsItemAndLogsBeginAndEnd) {
    LogRecorder log;
    makeExtension();
    std::promise<std::optional<LocalItem>> answered;
    auto progress = extension->performOperation(
        "download", "42", fp::Request::other(),
        [](const fp::ProgressPtr& progress, std::stop_token) -> std::optional<Item> {
            EXPECT_EQ(progress->totalUnitCount(), 100);
            return serverItem(42, "a.txt");
        },
        [&](std::optional<LocalItem> item, fp::ErrorPtr error) {
            EXPECT_FALSE(error);
            answered.set_value(item);
        });
    auto item = answered.get_future().get();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->filename(), "a.txt");
    // Checked once the answer is in, so the item has to be stored and the end line logged before
    // the completion runs. Doing either afterwards would make these checks fail now and then.
    EXPECT_EQ(repository->stored, std::vector<std::int64_t>{42});
    EXPECT_TRUE(log.contains(LogType::debug, "download(42): begin"));
    EXPECT_TRUE(log.contains(LogType::debug, "download(42): a.txt, 2024-01-02T03:04:05Z, end"));
}

TEST_F(RequestFrame, OperationErrorsAreLoggedConvertedAndAMissingItemLosesItsRecord) {
    makeExtension();
    struct Case {
        const char* name;
        std::function<void()> fail;
        LogType level;
        std::string message;
        bool recordDeleted;
        const char* domain;
        std::int64_t code;
    };
    using platform::http::HttpError;
    // The 404 row is the one that expects the local record to be deleted. In the other rows the
    // item may still exist on the service, so its record has to stay. An empty message leaves the
    // log of that row unchecked.
    const Case cases[] = {
        {"404: gone", [] { throw HttpError::responseValidationFailed(404); }, LogType::debug,
         "delete(42): not found", true, foundation::kFileProviderErrorDomain, -1005},
        {"429: retry", [] { throw HttpError::responseValidationFailed(429); }, LogType::info,
         "delete(42): should retry", false, foundation::kCocoaErrorDomain, 4101},
        {"401: signed out", [] { throw HttpError::responseValidationFailed(401); }, LogType::error, "", false,
         foundation::kFileProviderErrorDomain, -1000},
        {"cancelled", [] { throw foundation::CancellationError(); }, LogType::error, "", false,
         foundation::kCocoaErrorDomain, 3072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extension and repository serve all rows, so the recorder is new and the deletions
        // are cleared each time; otherwise the 404 row's deletion would be counted again for 429.
        LogRecorder log;
        repository->deleted.clear();
        std::promise<fp::ErrorPtr> answered;
        extension->performOperation(
            "delete", "42", fp::Request::other(),
            [&](const fp::ProgressPtr&, std::stop_token) -> std::optional<Item> {
                // Every row throws here, so the return below is never reached and only completes
                // the function for the compiler.
                c.fail();
                return std::nullopt;
            },
            [&](std::optional<LocalItem> item, fp::ErrorPtr error) {
                EXPECT_FALSE(item);
                answered.set_value(error);
            });
        auto error = answered.get_future().get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
        // Only the 404 row has this code. Its error must also name the item it is about, with the
        // identifier exactly as it was passed in.
        if (c.code == -1005) {
            EXPECT_EQ(error->userInfo().at(foundation::kItemIdentifierKey), "42");
        }
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.level, c.message));
        }
        EXPECT_EQ(repository->deleted.size(), c.recordDeleted ? 1u : 0u);
    }
}

// A temporary identifier of the host's never reaches a URL; a request built from it fails as no
// URL (4101), so the host does not take the item for one deleted on the service.
TEST_F(RequestFrame, ATemporaryIdentifierFailsAsNoURLNotAsAMissingItem) {
    makeExtension();
    // A lenient number parser would read "+12" and "12 " as 12 and "007" as 7, and the request
    // would then address another item. Only the plain decimal form may count as an identifier of
    // the service.
    for (const char* identifier : {"host-temporary-7", "+12", "007", "12 "}) {
        SCOPED_TRACE(identifier);
        repository->deleted.clear();
        std::promise<fp::ErrorPtr> answered;
        extension->performOperation(
            "download", identifier, fp::Request::other(),
            [&](const fp::ProgressPtr&, std::stop_token) -> std::optional<Item> {
                // The return below is reached only if the identifier was accepted. The answer then
                // carries no error, and the assertion after the wait fails.
                tesselId(identifier);  // what every request path does first
                return std::nullopt;
            },
            [&](auto, fp::ErrorPtr error) { answered.set_value(error); });
        auto error = answered.get_future().get();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(foundation::kCocoaErrorDomain, 4101)) << error->description();
        // Other failures end as 4101 too, such as the 429 above, so the outer code alone does not
        // prove the cause. The underlying error does.
        ASSERT_TRUE(error->underlying());
        EXPECT_EQ(CommonError::caseOf(*error->underlying()), CommonError::noURL);
        EXPECT_TRUE(repository->deleted.empty());
    }
}

// Every request ends exactly once: a body that answers, throws, answers and throws, ignores the
// stop or returns without answering; cancelled before it starts, while it runs, or never.
TEST_F(RequestFrame, EveryCompletionRunsExactlyOnceCancelledOrNot) {
    makeExtension();
    // No polling loop: the test waits until every task of the runner has ended.
    extension->invalidate();
    enum class Body { answers, throws, answersThenThrows, waitsForStop, returnsSilently };
    enum class Cancel { never, atOnce, whileRunning };
    // Shared with the completion, which may run after the loop has moved on. The counter is atomic
    // because tasks raise it; the error is a plain field, read only once the runner is idle.
    struct Outcome {
        std::atomic<int> calls{0};
        fp::ErrorPtr error;
    };
    std::vector<std::shared_ptr<Outcome>> outcomes;
    // Entry i here describes the request whose result is outcomes[i]. The skip below has to come
    // before both are extended, or the two lists would drift apart.
    std::vector<std::tuple<Body, Cancel>> sent;
    std::atomic<int> running{0};
    // Five bodies times three cancellations, less the skipped pair, make 14 requests a round and
    // 140 in all. The repetition gives the races between start, answer and cancellation several
    // chances to fall differently.
    for (int round = 0; round < 10; ++round) {
        for (auto body : {Body::answers, Body::throws, Body::answersThenThrows, Body::waitsForStop,
                          Body::returnsSilently}) {
            for (auto cancel : {Cancel::never, Cancel::atOnce, Cancel::whileRunning}) {
                if (body == Body::waitsForStop && cancel == Cancel::never) continue;  // would never end
                auto outcome = std::make_shared<Outcome>();
                outcomes.push_back(outcome);
                sent.emplace_back(body, cancel);
                auto started = std::make_shared<std::promise<void>>();
                auto startedFuture = started->get_future();
                // The copies held by the three functions below must share one state, so that an
                // answer from the body is seen by hasRun() and a second answer is dropped. The
                // counter sits inside the wrapper and counts the answers that get through.
                CompletionOnce<std::optional<fp::FileProviderItem>, fp::ErrorPtr> once(
                    [outcome](auto, fp::ErrorPtr error) {
                        outcome->error = error;
                        ++outcome->calls;
                    });
                // Besides the body, the request receives a way to answer with an error and a way
                // to ask whether an answer was given. With these, a body that throws or returns
                // silently can still be answered, and one that has answered is left alone.
                auto progress = extension->runRequest(
                    std::string("42"), std::string("42"), fp::Request::other(),
                    [once](fp::ErrorPtr error) { once(std::nullopt, std::move(error)); },
                    [once] { return once.hasRun(); },
                    [once, body, started, &running](const fp::ProgressPtr&, std::stop_token stop) {
                        ++running;
                        started->set_value();
                        switch (body) {
                            case Body::answers:
                                once(std::nullopt, nullptr);
                                break;
                            case Body::throws:
                                throw platform::http::HttpError::responseValidationFailed(500);
                            case Body::answersThenThrows:
                                once(std::nullopt, nullptr);
                                throw platform::http::HttpError::responseValidationFailed(500);
                            case Body::waitsForStop:
                                // The hour stands for a wait without end: the stop cuts it short,
                                // and every request with this body is cancelled.
                                foundation::sleepFor(std::chrono::hours(1), stop);
                                throw foundation::CancellationError();
                            case Body::returnsSilently:
                                break;
                        }
                    });
                // This races with the start of the task, so the body may or may not run. One
                // answer is due in either case.
                if (cancel == Cancel::atOnce) progress->cancel();
                if (cancel == Cancel::whileRunning) {
                    // Guarantees that the body has begun. A quick body may already be finished by
                    // the time of the cancel, which then must not bring a second answer.
                    startedFuture.wait();
                    progress->cancel();
                }
            }
        }
    }
    // Nothing is examined before all tasks have ended, so a late second completion would still be
    // counted.
    runner->waitUntilIdle();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        auto [body, cancel] = sent[i];
        // The trace shows both enum values as numbers: "3/1" is waitsForStop cancelled at once.
        SCOPED_TRACE(std::to_string(static_cast<int>(body)) + "/" + std::to_string(static_cast<int>(cancel)));
        EXPECT_EQ(outcomes[i]->calls.load(), 1);
        if (body == Body::waitsForStop) {
            ASSERT_TRUE(outcomes[i]->error);
            EXPECT_TRUE(outcomes[i]->error->is(foundation::kCocoaErrorDomain, 3072));
        }
        // Without a cancellation the result is fixed: silence becomes error 4101. With one, either
        // error might come first, so only the count is checked for those.
        if (body == Body::returnsSilently && cancel == Cancel::never) {
            ASSERT_TRUE(outcomes[i]->error);
            EXPECT_TRUE(outcomes[i]->error->is(foundation::kCocoaErrorDomain, 4101));
        }
    }
}

TEST_F(RequestFrame, CancellingTheProgressCancelsTheRunningRequest) {
    makeExtension();
    std::promise<void> started;
    std::promise<fp::ErrorPtr> answered;
    auto progress = extension->performOperation(
        "download", "42", fp::Request::fileViewer(),
        [&](const fp::ProgressPtr&, std::stop_token stop) -> std::optional<Item> {
            started.set_value();
            // sleepFor returns false when the stop ended the wait. If the cancellation did not
            // arrive, the item would be returned and stored, and the checks below would fail.
            if (!foundation::sleepFor(std::chrono::hours(1), stop)) throw foundation::CancellationError();
            return serverItem(42, "never");
        },
        [&](auto item, fp::ErrorPtr error) {
            EXPECT_FALSE(item);
            answered.set_value(error);
        });
    started.get_future().wait();
    progress->cancel();
    auto error = answered.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(foundation::kCocoaErrorDomain, 3072));
    EXPECT_TRUE(repository->stored.empty());
}

// A request waiting its turn under a limit and cancelled meanwhile answers the cancellation once
// the turn comes, its body never run: nothing is asked of the service for it.
TEST_F(RequestFrame, ARequestCancelledBeforeItsTurnAnswersWithoutRunning) {
    makeExtension();
    // One turn in all: while the first request holds it, the second cannot start.
    auto limit = std::make_shared<foundation::TaskLimit>(1);
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<fp::ErrorPtr> firstAnswered, secondAnswered;
    std::atomic<bool> secondRan{false};
    extension->performOperation(
        "download", "41", fp::Request::system(),
        [&](const fp::ProgressPtr&, std::stop_token) -> std::optional<Item> {
            started.set_value();
            released.wait();
            return std::nullopt;
        },
        [&](auto, fp::ErrorPtr error) { firstAnswered.set_value(error); }, limit);
    // The first request must hold the turn before the second is sent, or the second could take it
    // and run.
    started.get_future().wait();
    auto waiting = extension->performOperation(
        "download", "42", fp::Request::system(),
        [&](const fp::ProgressPtr&, std::stop_token) -> std::optional<Item> {
            secondRan = true;
            return serverItem(42, "never");
        },
        [&](auto item, fp::ErrorPtr error) {
            EXPECT_FALSE(item);
            secondAnswered.set_value(error);
        },
        limit);
    // Cancelling has to come before the release. In the opposite order the second body could start
    // first, and secondRan would rightly be true.
    waiting->cancel();
    release.set_value();
    // The first request ends without an error: cancelling the one that waits does not touch the
    // one that runs, and a body may finish without an item.
    EXPECT_FALSE(firstAnswered.get_future().get());
    auto error = secondAnswered.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(foundation::kCocoaErrorDomain, 3072));
    EXPECT_FALSE(secondRan);
    EXPECT_TRUE(repository->stored.empty());
}

}  // namespace
}  // namespace tessel::testing
