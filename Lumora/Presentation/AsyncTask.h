#pragma once
// Work that may block (a request to the service, a call to the sync extension) started from the
// user interface: it runs on a thread of its own and its outcome comes back on the main queue.
// Cancelling a task asks its work to stop (through its stop token) and drops its outcome: a
// cancelled task reports nothing, which is what every caller here wants from a superseded request.

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

namespace tessel {

class AsyncTask {
public:
    using Work = std::function<void(std::stop_token)>;
    // On the main queue: null after success, else the error the work threw. Not called when the
    // task was cancelled before the outcome was delivered.
    using Completion = std::function<void(std::exception_ptr)>;

    static std::shared_ptr<AsyncTask> start(Work work, Completion completion);

    // A typed form: `success` receives what the work returned, `failure` what it threw.
    template <class T>
    static std::shared_ptr<AsyncTask> start(std::function<T(std::stop_token)> work,
                                            std::function<void(T)> success,
                                            std::function<void(std::exception_ptr)> failure) {
        auto result = std::make_shared<T>();
        return start(
            [result, work = std::move(work)](std::stop_token stop) { *result = work(stop); },
            [result, success = std::move(success), failure = std::move(failure)](std::exception_ptr error) {
                if (error) {
                    if (failure) failure(error);
                } else if (success) {
                    success(std::move(*result));
                }
            });
    }

    // Main thread only. A finished task is unaffected.
    void cancel();
    bool isCancelled() const { return stop_.stop_requested(); }

    // Tests: the tasks whose outcome has not yet reached the main queue's delivery (the caller
    // runs the main queue until none is left).
    static int outstandingForTesting();

private:
    AsyncTask() = default;

    std::stop_source stop_;
};

}  // namespace tessel
