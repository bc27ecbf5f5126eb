#include "Ui/QtApplication.h"

#include <QtCore/QCoreApplication>

namespace platform::ui {

void QtApplication::async(std::function<void()> work) {
    // Queued calls to one receiver are delivered in the order they were posted, one at a time,
    // on the receiver's thread: the main thread for the application object.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void QtApplication::setActivationPolicy(application::ActivationPolicy policy) {
    policy_.store(policy);
}

void QtApplication::activate() {
    // The window the user opens comes forward on its own request (the window manager raises
    // and focuses it when it is shown), and the menu panel is a popup above everything. Raising
    // the application's windows here would restack them: an older window over the one just
    // opened, every window over the panel just opened. So activation leaves every window where
    // it is.
}

}  // namespace platform::ui
