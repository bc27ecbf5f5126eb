/*
 * Lets a test decide when and how each service call made by the tray icon and the menu ends. A
 * test sets answers or errors on a double, triggers the action, and calls drain() to run the main
 * loop until the started tasks have delivered their outcomes. Where the order of overlapping calls
 * matters, a Gate holds each call until the test releases it by number. Most answers and errors
 * are plain fields without a lock, so they should be set before the call that reads them can
 * start.
 */
#pragma once
// Doubles of what the tray icon and the menu panel call (reachability, the animation timer, the
// account, bin, partner and domain services) and a fixture that installs them beside the
// application's own doubles.

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "Domain/Account/EmptyBinUseCase.h"
#include "Domain/Account/GetSpaceUsageUseCase.h"
#include "Domain/Partner/GetPartnerSupportURLUseCase.h"
#include "Domain/Partner/GetPartnerURLError.h"
#include "Domain/Partner/IsPartnerUpgradeAvailableUseCase.h"
#include "Feature/Sync/StatusBarIconModel.h"
#include "Foundation/URLError.h"
#include "Http/HttpError.h"
#include "LumoraTestSupport.h"
#include "Managers/NetworkReachabilityService.h"
#include "Presentation/AsyncTask.h"
#include "Presentation/Translations.h"
#include "Service/FileProviderService.h"

namespace tessel::testing {

// Reports only what the test tells it to, like the live monitor from its own thread's view.
class FakeReachabilityManager final : public platform::reachability::NetworkReachabilityManager {
public:
    bool startListening(Listener listener) override {
        listener_ = std::move(listener);
        // A preset status is delivered before startListening() returns, on the caller's own
        // thread. With none set, the listener hears nothing until report() is called.
        if (initial) listener_(*initial);
        return true;
    }
    void stopListening() override { listener_ = nullptr; }
    void report(NetworkReachabilityStatus status) {
        // After stopListening() the listener is empty, and a late report is dropped.
        if (listener_) listener_(status);
    }
    std::optional<NetworkReachabilityStatus> initial;

private:
    Listener listener_;
};

// Timers the test fires by hand; tells how many are running.
class ManualTickers {
public:
    // Counts itself in on construction and out on destruction, so `running` shows whether a timer
    // was left alive. It holds a reference to its owner, which must outlive it.
    class Ticker final : public StatusBarIconModel::Ticker {
    public:
        Ticker(ManualTickers& owner, std::function<void()> tick) : owner_(owner), tick_(std::move(tick)) {
            ++owner_.running;
            owner_.latest = this;
        }
        ~Ticker() override {
            --owner_.running;
            // Cleared only if no newer timer has taken the place. When a replacement is built
            // before the old one is destroyed, `running` goes 1, 2, 1 and `latest` must go on
            // pointing at the new one.
            if (owner_.latest == this) owner_.latest = nullptr;
        }
        void fire() { tick_(); }

    private:
        ManualTickers& owner_;
        std::function<void()> tick_;
    };

    StatusBarIconModel::TickerFactory factory() {
        return [this](std::chrono::milliseconds interval, std::function<void()> tick) {
            // The interval is only recorded; no time passes, and ticks come from tick() alone.
            intervals.push_back(interval);
            return std::make_unique<Ticker>(*this, std::move(tick));
        };
    }
    void tick() {
        ASSERT_NE(latest, nullptr) << "no timer is running";
        latest->fire();
    }

    int running = 0;
    Ticker* latest = nullptr;
    std::vector<std::chrono::milliseconds> intervals;
};

// Calls that wait until the test lets each go (by its number: 0, 1, ... in the order they came).
class Gate {
public:
    void release(int call) {
        std::lock_guard lock(mutex_);
        // The number stays in the set, so a call may be released before it arrives and then passes
        // without waiting.
        released_.insert(call);
        // Callers of enter() and of waitForEntries() share one condition variable, so all are
        // woken; waking a single one might pick a thread whose condition still fails.
        cv_.notify_all();
    }
    // Returns the number of the call once it may go on.
    int enter() {
        std::unique_lock lock(mutex_);
        // Numbered under the lock, so each call gets its own number. With two calls inside,
        // release(1) lets the second go while the first keeps waiting.
        const int number = entered_++;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_.count(number) != 0; });
        return number;
    }
    void waitForEntries(int count) {
        std::unique_lock lock(mutex_);
        // Counts arrivals, including calls that have been released since.
        cv_.wait(lock, [&] { return entered_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int entered_ = 0;
    std::set<int> released_;
};

class GetSpaceUsageDouble final : public GetSpaceUsageUseCase {
public:
    SpaceUsage operator()(std::stop_token) override {
        // Ungated, the call's number is the counter's value before the increment; gated, it is the
        // gate's number. The counter then rises only after the release, so calls still held in the
        // gate are not included.
        const int call = gated ? gate.enter() : calls.fetch_add(1);
        if (gated) ++calls;
        std::lock_guard lock(mutex);
        if (error) std::rethrow_exception(error);
        // The last answer repeats. With two answers, calls 0, 1 and 2 get the first, the second
        // and the second again; with none, a default SpaceUsage is returned.
        if (call < static_cast<int>(answers.size())) return answers[call];
        return answers.empty() ? SpaceUsage{} : answers.back();
    }
    std::atomic<int> calls = 0;
    bool gated = false;
    Gate gate;
    std::mutex mutex;
    std::vector<SpaceUsage> answers;
    std::exception_ptr error;
};

class EmptyBinDouble final : public EmptyBinUseCase {
public:
    void operator()(std::stop_token) override {
        ++calls;
        if (error) std::rethrow_exception(error);
    }
    std::atomic<int> calls = 0;
    std::exception_ptr error;
};

class FileProviderServiceDouble final : public FileProviderService {
public:
    void requestSynchronization(bool full) override {
        // Only gated calls are told apart by number. Ungated ones all use entry 0 of `errors`,
        // however many are made.
        const int call = gated ? gate.enter() : 0;
        ++calls;
        EXPECT_TRUE(full);
        // A null entry, or a number past the end of the list, means success.
        if (call < static_cast<int>(errors.size()) && errors[call]) std::rethrow_exception(errors[call]);
    }
    std::filesystem::path domainRootFolderURL() override {
        if (rootError) std::rethrow_exception(rootError);
        return root;
    }
    std::atomic<int> calls = 0;
    bool gated = false;
    Gate gate;
    std::vector<std::exception_ptr> errors;
    std::filesystem::path root = "/tmp";
    std::exception_ptr rootError;
};

class SupportURLDouble final : public GetPartnerSupportURLUseCase {
public:
    platform::http::URL operator()(std::stop_token) const override {
        if (error) std::rethrow_exception(error);
        // The parse result is dereferenced directly, so `address` must be something URL::parse
        // accepts, even when the test expects it not to be opened.
        return *platform::http::URL::parse(address);
    }
    std::string address = "https://support.example.com/help";
    std::exception_ptr error;
};

class UpgradeAvailableDouble final : public IsPartnerUpgradeAvailableUseCase {
public:
    bool operator()(std::stop_token) const override {
        // Counted before the gate, so once waitForEntries() returns, the calls it waited for are
        // already included.
        ++calls;
        if (gated) gate.enter();
        if (error) std::rethrow_exception(error);
        return available;
    }
    // Mutable because the call operator is const but still has to count and to wait.
    mutable std::atomic<int> calls = 0;
    bool gated = false;
    mutable Gate gate;
    bool available = true;
    std::exception_ptr error;
};

template <class E>
std::exception_ptr errorOf(E error) {
    // The stored exception has the static type E, so pass the concrete error type; through a base
    // reference only the base part would be kept.
    return std::make_exception_ptr(std::move(error));
}

inline std::exception_ptr offline() {
    return errorOf(platform::http::HttpError::sessionTaskFailed(platform::foundation::makeURLError(
        platform::foundation::urlerror::kNotConnectedToInternet, "offline")));
}
inline std::exception_ptr httpStatus(int status) {
    return errorOf(platform::http::HttpError::responseValidationFailed(status));
}

class MenuFixture : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // Rows show their translated titles, as in the application.
        static const bool translated = installTranslations(*QCoreApplication::instance());
        ASSERT_TRUE(translated);
        auto& registry = ServiceRegistry::shared();
        // The service itself is the real one; only the manager beneath it is faked.
        registry.install<NetworkReachabilityService>(
            std::make_shared<NetworkReachabilityService>(reachability));
        registry.install<GetSpaceUsageUseCase>(spaceUsage);
        registry.install<EmptyBinUseCase>(emptyBin);
        registry.install<FileProviderService>(fileProvider);
        registry.install<GetPartnerSupportURLUseCase>(supportURL);
        registry.install<IsPartnerUpgradeAvailableUseCase>(upgrade);
        registry.install<ConfirmerKey>(confirmer);
        registry.install<URLOpenerKey>(opener);
        registry.install<TerminatorKey>(terminator);
        registry.install<WindowManagerKey>(windows);
    }
    void TearDown() override {
        // Tasks still running may use the registered services, so they must end before the base
        // class empties the registry.
        drain();
        AppFixture::TearDown();
    }

public:
    // Runs the main queue until `done` holds.
    static void runUntil(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            // A failed ASSERT returns from this helper only, so the calling test records the
            // failure and carries on with its next line. The limit is 20 seconds.
            ASSERT_LT(timer.elapsed(), 20000) << "never happened";
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        }
    }

    // Runs the main queue until every started task has delivered its outcome.
    static void drain() {
        QElapsedTimer timer;
        timer.start();
        while (AsyncTask::outstandingForTesting() > 0) {
            ASSERT_LT(timer.elapsed(), 20000) << "a task never ended";
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        }
        // With no task outstanding the loop is skipped, and this one pass still handles events
        // already queued, such as those posted by the last outcomes.
        QCoreApplication::processEvents();
    }

protected:
    std::shared_ptr<FakeReachabilityManager> reachability = std::make_shared<FakeReachabilityManager>();
    std::shared_ptr<GetSpaceUsageDouble> spaceUsage = std::make_shared<GetSpaceUsageDouble>();
    std::shared_ptr<EmptyBinDouble> emptyBin = std::make_shared<EmptyBinDouble>();
    std::shared_ptr<FileProviderServiceDouble> fileProvider = std::make_shared<FileProviderServiceDouble>();
    std::shared_ptr<SupportURLDouble> supportURL = std::make_shared<SupportURLDouble>();
    std::shared_ptr<UpgradeAvailableDouble> upgrade = std::make_shared<UpgradeAvailableDouble>();
    std::shared_ptr<ConfirmerMock> confirmer = std::make_shared<ConfirmerMock>();
    std::shared_ptr<URLOpenerMock> opener = std::make_shared<URLOpenerMock>();
    std::shared_ptr<TerminatorMock> terminator = std::make_shared<TerminatorMock>();
    std::shared_ptr<WindowManagerMock> windows = std::make_shared<WindowManagerMock>();
};

}  // namespace tessel::testing
