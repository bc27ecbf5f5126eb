#include "TesselActionExtension/ProcessActionExtensionContext.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

namespace tessel {

ProcessActionExtensionContext::ProcessActionExtensionContext(std::optional<std::string> domainIdentifier,
                                                             std::function<void(int)> exit)
    : domainIdentifier_(std::move(domainIdentifier)), exit_(std::move(exit)) {
    if (!exit_) exit_ = [](int status) { QCoreApplication::exit(status); };
}

void ProcessActionExtensionContext::cancelRequest(const platform::foundation::Error&) {
    end(kCancelled);
}

void ProcessActionExtensionContext::end(int status) {
    if (status_) return;
    status_ = status;
    // The event loop ends only after the work queued right behind this call (the announcement of
    // a sign-in), so nothing that belongs to the request is cut off by the exit.
    auto* application = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        application,
        [application, exit = exit_, status] {
            QMetaObject::invokeMethod(
                application, [exit, status] { exit(status); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

}  // namespace tessel
