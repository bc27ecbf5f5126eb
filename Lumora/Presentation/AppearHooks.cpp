/*
 * Watches the window's events and passes changes of visibility to the hook, with repeats dropped.
 */
#include "Presentation/AppearHooks.h"

#include <QtCore/QEvent>
#include <QtWidgets/QWidget>

namespace tessel {

AppearHooks::AppearHooks(QWidget* window, std::function<void(bool)> hook)
    : QObject(window), hook_(std::move(hook)) {
    window->installEventFilter(this);
    // A window already on screen would send no show event, so it is reported at once.
    if (window->isVisible()) set(true);
}

AppearHooks::~AppearHooks() {
    set(false);
}

bool AppearHooks::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && !event->spontaneous()) {
        if (event->type() == QEvent::Show) set(true);
        if (event->type() == QEvent::Hide) set(false);
    }
    return QObject::eventFilter(watched, event);
}

void AppearHooks::set(bool shown) {
    if (shown == shown_) return;
    // Stored before the hook runs, so a hook that shows or hides the window is compared with the
    // new value.
    shown_ = shown;
    if (hook_) hook_(shown);
}

}  // namespace tessel
