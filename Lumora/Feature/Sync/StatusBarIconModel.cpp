#include "Feature/Sync/StatusBarIconModel.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include "Domain/Item/NotificationNames.h"
#include "Managers/ApplicationKey.h"

namespace tessel {

namespace {

class QtTicker final : public StatusBarIconModel::Ticker {
public:
    QtTicker(std::chrono::milliseconds interval, std::function<void()> tick) {
        timer_.setInterval(interval);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
        timer_.start();
    }

private:
    QTimer timer_;
};

}  // namespace

StatusBarIconModel::TickerFactory StatusBarIconModel::qtTicker() {
    return [](std::chrono::milliseconds interval, std::function<void()> tick) -> std::unique_ptr<Ticker> {
        return std::make_unique<QtTicker>(interval, std::move(tick));
    };
}

StatusBarIconModel::StatusBarIconModel(TickerFactory tickerFactory, QObject* parent)
    : QObject(parent), tickerFactory_(std::move(tickerFactory)) {
    try {
        notificationCenter_ = distributedNotificationCenter.get();
        observe(notification::fileSyncDidFail(), &StatusBarIconModel::onSyncFailed);
        observe(notification::fileSyncDidStart(), &StatusBarIconModel::onSyncStarted);
        observe(notification::fileSyncDidEnd(), &StatusBarIconModel::onSyncEnded);
    } catch (const std::exception& error) {
        // Without a session bus the icon still follows the network; it cannot hear the sync
        // extension, which needs the same bus to run at all.
        logger.error(std::string("Cannot observe the sync notifications: ") + error.what());
    }
    // The current status arrives at once, so the icon does not wait for the next change to
    // know whether the network is there; later reports come on the main queue.
    reachabilitySubscription_ = networkReachabilityService->subscribeStatus(
        [this](const NetworkReachabilityStatus& status) { onReachabilityChanged(status); });
}

StatusBarIconModel::~StatusBarIconModel() {
    reachabilitySubscription_.cancel();
    if (!notificationCenter_) return;
    for (auto id : observers_) {
        try {
            notificationCenter_->removeObserver(id);
        } catch (const std::exception&) {
        }
    }
}

void StatusBarIconModel::observe(const std::string& name, void (StatusBarIconModel::*handler)()) {
    // The bus delivers on its own thread; the state changes on the main thread only.
    QPointer<StatusBarIconModel> model(this);
    auto application = ServiceRegistry::shared().get<ApplicationKey>();
    observers_.push_back(
        notificationCenter_->addObserver(name, [model, application, handler](const std::string&) {
            application->async([model, handler] {
                if (model) (model.data()->*handler)();
            });
        }));
}

bool StatusBarIconModel::isReachable() const {
    const auto status = networkReachabilityService->status();
    return status == NetworkReachabilityStatus::reachableEthernetOrWiFi ||
           status == NetworkReachabilityStatus::reachableCellular;
}

void StatusBarIconModel::onSyncFailed() {
    logger.debug("[StatusBarIconModel] Sync failed");
    if (!isReachable()) return;
    stopAnimation();
    setIconImage(IconImage::error());
}

void StatusBarIconModel::onSyncStarted() {
    logger.debug("[StatusBarIconModel] Sync started");
    if (!isReachable()) return;
    startAnimation();
}

void StatusBarIconModel::onSyncEnded() {
    logger.debug("[StatusBarIconModel] Sync ended");
    if (!isReachable()) return;
    stopAnimation();
    setIconImage(IconImage::idle());
}

void StatusBarIconModel::onReachabilityChanged(NetworkReachabilityStatus status) {
    switch (status) {
        case NetworkReachabilityStatus::unknown:
            return;
        case NetworkReachabilityStatus::notReachable:
            logger.debug("[StatusBarIconModel] Network not reachable");
            stopAnimation();
            setIconImage(IconImage::offline());
            return;
        case NetworkReachabilityStatus::reachableEthernetOrWiFi:
        case NetworkReachabilityStatus::reachableCellular:
            logger.debug("[StatusBarIconModel] Network reachable");
            stopAnimation();
            setIconImage(IconImage::idle());
            return;
    }
}

void StatusBarIconModel::startAnimation() {
    QPointer<StatusBarIconModel> model(this);
    // The old timer goes before the new one starts: never two timers, never a double rate.
    timer.reset();
    timer = tickerFactory_(kFrameInterval, [model] {
        if (model) model->tick();
    });
}

void StatusBarIconModel::stopAnimation() {
    timer.reset();
}

void StatusBarIconModel::tick() {
    currentImageIndex_ += 1;
    if (currentImageIndex_ >= 7) currentImageIndex_ = 1;
    setIconImage(IconImage::animating(currentImageIndex_));
}

void StatusBarIconModel::setIconImage(IconImage image) {
    iconImage_ = image;
    emit iconImageChanged();
}

}  // namespace tessel
