#include "Presentation/ModifierKeyObserver.h"

#include <QtGui/QKeyEvent>

namespace tessel {

ModifierKeyObserver::ModifierKeyObserver(QObject* watched, QObject* parent) : QObject(parent) {
    watched->installEventFilter(this);
}

bool ModifierKeyObserver::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The Alt key's own event carries the state before it on some platforms, so its press or
        // release decides; any other key reports the modifiers held with it.
        if (key->key() == Qt::Key_Alt)
            setPressed(event->type() == QEvent::KeyPress);
        else
            setPressed(key->modifiers().testFlag(Qt::AltModifier));
    }
    return QObject::eventFilter(watched, event);
}

void ModifierKeyObserver::setPressed(bool pressed) {
    if (pressed == isOptionKeyPressed_) return;
    isOptionKeyPressed_ = pressed;
    emit isOptionKeyPressedChanged(pressed);
}

}  // namespace tessel
