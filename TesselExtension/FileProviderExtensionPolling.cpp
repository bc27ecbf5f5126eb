// Short polling: while the user works in the folder, the working set is signalled every 30
// seconds, so changes made on the service show up without waiting for the host or the app to
// ask. The loop ends by itself 5 minutes after the latest activity.

#include <condition_variable>

#include "FileProviderExtension.h"
#include "Utils/ErrorClassification.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

namespace {
constexpr auto kIdleLimit = std::chrono::minutes(5);
constexpr auto kTick = std::chrono::seconds(30);
}  // namespace

void FileProviderExtension::startShortPolling() {
    if (invalidated_ || polling_) return;
    std::lock_guard lock(pollLock_);
    if (invalidated_ || shortPollTask_) return;
    auto self = shared_from_this();
    polling_ = true;
    shortPollTask_ = runner().start(foundation::TaskPriority::unspecified,
                                    [self](std::stop_token stop) { self->shortPolling(stop); });
}

bool FileProviderExtension::isShortPolling() const {
    std::lock_guard lock(pollLock_);
    return shortPollTask_ != nullptr;
}

void FileProviderExtension::shortPolling(std::stop_token stop) {
    const auto& logger = extensionLogger();
    while (!stop.stop_requested()) {
        // Read afresh on every pass: activity during the last sleep pushes the end further.
        const Date deadline = lastActivityDate_.load() + kIdleLimit;
        if (!(now() < deadline)) break;
        if (!environment_.sleep(kTick, stop)) {
            logger.info("short polling: cancelled");
            break;
        }
        struct Signal {
            std::mutex mutex;
            std::condition_variable_any done;
            bool answered = false;
            ErrorPtr error;
        };
        auto signal = std::make_shared<Signal>();
        manager_->signalEnumerator(fp::kWorkingSetContainerItemIdentifier, [signal](ErrorPtr error) {
            std::lock_guard lock(signal->mutex);
            signal->answered = true;
            signal->error = std::move(error);
            signal->done.notify_all();
        });
        {
            std::unique_lock lock(signal->mutex);
            if (!signal->done.wait(lock, stop, [&] { return signal->answered; })) break;  // cancelled
            if (signal->error) {
                if (isCancelled(*signal->error))
                    logger.info("short polling: cancelled");
                else
                    logger.error("short polling: something is wrong " + signal->error->description());
                break;
            }
        }
    }
    // Cleared under the lock, and only if the handle is still this loop's, so a start racing
    // with this end sees either the running loop or none, never a finished one.
    std::lock_guard lock(pollLock_);
    if (shortPollTask_ && shortPollTask_.get() == foundation::Task::current()) {
        shortPollTask_.reset();
        polling_ = false;
    }
}

}  // namespace tessel
