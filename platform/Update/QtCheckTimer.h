#pragma once
// The updater's timer in the Qt event loop of the thread that made it.

#include <QtCore/QTimer>

#include "Update/StandardUpdater.h"

namespace platform::update {

class QtCheckTimer final : public CheckTimer {
public:
    QtCheckTimer();
    void schedule(std::chrono::milliseconds delay, std::function<void()> work) override;
    void cancel() override;

private:
    QTimer timer_;
    std::function<void()> work_;
};

}  // namespace platform::update
