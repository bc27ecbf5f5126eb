#pragma once
// The state behind the tray icon: idle, synchronising (one animation frame every 0.1 s), the
// last burst failed, or offline. Driven by the sync extension's start, end and failure
// notifications, which count only while the network is reported reachable, and by the
// reachability reports themselves.
//
// Lives on the main thread. The animation timer comes from an injected ticker factory, so tests
// step the frames by hand.

#include <QtCore/QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Logger/TesselLogger.h"
#include "Managers/NetworkReachabilityService.h"
#include "Utils/Published.h"

namespace tessel {

class StatusBarIconModel : public QObject {
    Q_OBJECT
public:
    struct IconImage {
        enum class Kind { animating, idle, error, offline };
        Kind kind = Kind::idle;
        int frame = 0;  // the animation frame, only for `animating`

        static IconImage animating(int frame) { return {Kind::animating, frame}; }
        static IconImage idle() { return {Kind::idle, 0}; }
        static IconImage error() { return {Kind::error, 0}; }
        static IconImage offline() { return {Kind::offline, 0}; }
        bool operator==(const IconImage&) const = default;
    };

    // A running repeating timer; destroying it stops it.
    class Ticker {
    public:
        virtual ~Ticker() = default;
    };
    using TickerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::milliseconds interval,
                                                                std::function<void()> tick)>;

    static constexpr std::chrono::milliseconds kFrameInterval{100};

    // A QTimer of the main thread's event loop.
    static TickerFactory qtTicker();

    explicit StatusBarIconModel(TickerFactory tickerFactory = qtTicker(), QObject* parent = nullptr);
    ~StatusBarIconModel() override;

    IconImage iconImage() const { return iconImage_; }
    int currentImageIndex() const { return currentImageIndex_; }
    bool isAnimating() const { return timer != nullptr; }

    void onSyncFailed();
    void onSyncStarted();
    void onSyncEnded();
    void onReachabilityChanged(NetworkReachabilityStatus status);

    // Restarts the frame timer (the frame number carries on).
    void startAnimation();
    // One frame on: 2, 3, 4, 5, 6, 1, 2, ...
    void tick();

signals:
    void iconImageChanged();

private:
    bool isReachable() const;
    void stopAnimation();
    void setIconImage(IconImage image);
    void observe(const std::string& name, void (StatusBarIconModel::*handler)());

    Injected<DistributedNotificationCenterKey> distributedNotificationCenter;
    Injected<NetworkReachabilityService> networkReachabilityService;
    TesselLogger logger{"StatusBarIconModel"};
    TickerFactory tickerFactory_;
    std::unique_ptr<Ticker> timer;
    std::shared_ptr<platform::ipc::NotificationCenter> notificationCenter_;
    std::vector<platform::ipc::NotificationCenter::ObserverId> observers_;
    Cancellable reachabilitySubscription_;
    IconImage iconImage_ = IconImage::idle();
    int currentImageIndex_ = 1;
};

}  // namespace tessel
