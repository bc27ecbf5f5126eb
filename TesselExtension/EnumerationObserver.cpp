/*
 * Turns callback-driven enumeration into a call that blocks until one page arrives. enumerateItems
 * passes the enumerator an observer, which gathers items under its mutex; the first finish or
 * error takes the completion out and runs it, and that completion fills a shared Result and wakes
 * the waiting thread.
 */
#include "EnumerationObserver.h"

#include "Foundation/Error.h"
#include "ThrowError.h"

namespace tessel {

namespace fp = platform::fileprovider;

EnumerationObserver::EnumerationObserver(Completion completion) : completion_(std::move(completion)) {}

void EnumerationObserver::didEnumerate(std::vector<fp::FileProviderItem> items) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    updatedItems_.insert(updatedItems_.end(), std::make_move_iterator(items.begin()),
                         std::make_move_iterator(items.end()));
}

void EnumerationObserver::finishEnumerating(std::optional<fp::Page> nextPage) {
    Completion completion;
    EnumeratedPage page;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        completion = std::move(completion_);
        // Copied rather than moved, so updatedItems() still lists the items after the finish.
        page.items = updatedItems_;
        page.nextPage = std::move(nextPage);
    }
    // Runs outside the lock, so a completion that calls back into this observer does not deadlock
    // on the mutex.
    if (completion) completion(std::move(page), nullptr);
}

void EnumerationObserver::finishEnumeratingWithError(ErrorPtr error) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        completion = std::move(completion_);
    }
    // A null error would read as success to enumerateItems, which would then dereference an absent
    // page.
    if (!error)
        error =
            std::make_shared<platform::foundation::Error>("std", 0, "enumeration failed without an error");
    if (completion) completion(std::nullopt, std::move(error));
}

EnumeratedPage enumerateItems(fp::FileProviderEnumerator& enumerator, const fp::Page& page,
                              std::stop_token stop) {
    struct Result {
        std::mutex mutex;
        // The _any variant is needed for a wait that also wakes on a stop token.
        std::condition_variable_any resumed;
        std::optional<EnumeratedPage> page;
        EnumerationObserver::ErrorPtr error;
        bool done = false;
    };
    auto result = std::make_shared<Result>();
    // The observer holds the result, not this frame: the enumerator may answer after a
    // cancelled wait has returned.
    auto observer = std::make_shared<EnumerationObserver>(
        [result](std::optional<EnumeratedPage> answer, EnumerationObserver::ErrorPtr error) {
            std::lock_guard lock(result->mutex);
            result->page = std::move(answer);
            result->error = std::move(error);
            result->done = true;
            result->resumed.notify_all();
        });
    // Tested before the enumerator is called, so an already cancelled request starts no work.
    if (stop.stop_requested()) throw platform::foundation::CancellationError();
    enumerator.enumerateItems(observer, page);
    std::unique_lock lock(result->mutex);
    // An enumerator that answers inside its own call has already set done, so the wait returns at
    // once. The wait reports the predicate's value, so an answer already in wins over a stop
    // request.
    if (!result->resumed.wait(lock, stop, [&] { return result->done; }))
        throw platform::foundation::CancellationError();
    if (result->error) {
        auto error = result->error;
        lock.unlock();
        throwError(*error);
    }
    return std::move(*result->page);
}

}  // namespace tessel
