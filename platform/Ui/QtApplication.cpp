#include "Ui/QtApplication.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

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
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || widget->windowType() == Qt::Popup) continue;
        widget->raise();
        widget->activateWindow();
    }
}

}  // namespace platform::ui
