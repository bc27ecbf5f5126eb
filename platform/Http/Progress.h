#pragma once
// Progress of a unit of work, in units, that can hold child progresses each worth a number of the
// parent's units, and that can be cancelled (cancelling a parent cancels its children). Safe to
// use from any thread; handlers run on the thread that cancels.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::http {

class Progress : public std::enable_shared_from_this<Progress> {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount = 0) {
        return std::make_shared<Progress>(totalUnitCount);
    }

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t total);
    // Own completed units plus the pending units of the children that have finished.
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t completed);
    // 0 to 1; a child counts with its own fraction times its pending units.
    double fractionCompleted() const;
    bool isFinished() const;

    void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

    void cancel();
    bool isCancelled() const;
    // Runs at once when the progress is already cancelled.
    void setCancellationHandler(std::function<void()> handler);

private:
    struct Child {
        std::shared_ptr<Progress> progress;
        std::int64_t pending;
    };
    mutable std::mutex mutex_;
    std::int64_t total_;
    std::int64_t completed_ = 0;
    bool cancelled_ = false;
    std::vector<Child> children_;
    std::function<void()> cancellationHandler_;
};

}  // namespace platform::http
