#pragma once
// The transfer window, "transferCenter", titled "Notification Center": it reads the store's
// view context of the moment it opens, and shows the application in the task bar while open.

#include <QtWidgets/QWidget>

#include "DI/ServiceRegistry.h"
#include "Managers/DockIconVisibility.h"

namespace platform::ui {
class QtWindowManager;
}

namespace tessel {

class TransferCenterScene {
public:
    static constexpr const char* kIdentifier = "transferCenter";
    static constexpr int kDefaultWidth = 800;
    static constexpr int kDefaultHeight = 460;

    // A new window on the registered store; it is destroyed when closed.
    QWidget* makeWindow() const;
    void registerWindow(platform::ui::QtWindowManager& windows) const;

    Injected<DockIconVisibility> dockIconVisibility;
};

}  // namespace tessel
