#include "Ui/QtTerminator.h"

#include <QtCore/QCoreApplication>

namespace platform::ui {

void QtTerminator::terminate() {
    // Queued, so a caller deep in a handler (a modal alert, a view model) finishes first.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace platform::ui
