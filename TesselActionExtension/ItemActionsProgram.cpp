/*
 * Starts a one-window sign-in program: it reads the domain from the arguments, checks that it is
 * registered, claims the single instance for it, and only then builds the request context and the
 * window. A step that fails writes its reason and returns an exit status, so the caller enters the
 * event loop only when start() returns none. From then on the program ends through the context,
 * which completion, cancelling and a quit through the terminator all reach.
 */
#include "TesselActionExtension/ItemActionsProgram.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <iostream>

#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "FileProvider/FileProviderError.h"
#include "Foundation/CocoaError.h"
#include "Managers/ApplicationKey.h"
#include "Service/FileProviderServiceDependencies.h"
#include "TesselAuth/UiServiceKeys.h"
#include "TesselAuth/WebAuthenticationSessionProtocol.h"
#include "Ui/QtApplication.h"

namespace tessel {

namespace {

// The sheet runs inside the host's request: quitting must end that request as cancelled, never
// with the success status a plain exit would give.
class CancellingTerminator final : public platform::ui::Terminator {
public:
    explicit CancellingTerminator(std::weak_ptr<ProcessActionExtensionContext> context)
        : context_(std::move(context)) {}
    void terminate() override {
        // Weak, because the registry holds the terminator and must not prolong the context's life.
        // A quit after the request has ended changes nothing, since the context keeps its first
        // status.
        if (auto context = context_.lock())
            context->cancelRequest(platform::foundation::Error(
                platform::foundation::kCocoaErrorDomain, platform::foundation::cocoaerror::kUserCancelled));
    }

private:
    std::weak_ptr<ProcessActionExtensionContext> context_;
};

void complain(const std::string& message) {
    std::cerr << "lumora-item-actions: " << message << std::endl;
}

}  // namespace

ItemActionsProgram::ItemActionsProgram(QStringList arguments, std::function<void(int)> exit)
    : arguments_(std::move(arguments)), exit_(std::move(exit)) {}

// Members are destroyed in reverse order of declaration: the window first, then instance_, then
// the context.
ItemActionsProgram::~ItemActionsProgram() = default;

std::optional<std::string> ItemActionsProgram::domainArgument(const QStringList& arguments) {
    // The first option that carries a value decides. `--domain=abc` gives "abc", since the prefix
    // is nine characters long. A trailing `--domain` with nothing after it is skipped, while
    // `--domain=` gives none even if a later argument names a domain.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        QString value;
        if (argument == QLatin1String("--domain") && i + 1 < arguments.size())
            value = arguments[i + 1];
        else if (argument.startsWith(QLatin1String("--domain=")))
            value = argument.mid(9);
        else
            continue;
        if (value.isEmpty()) return std::nullopt;
        return value.toStdString();
    }
    return std::nullopt;
}

std::optional<int> ItemActionsProgram::start() {
    auto domain = domainArgument(arguments_);
    if (!domain) {
        complain("no domain given; usage: lumora-item-actions --domain <identifier>");
        return kUsage;
    }
    auto& registry = ServiceRegistry::shared();
    try {
        bool registered = false;
        for (const auto& known : registry.get<FileProviderDomainManagerKey>()->getDomains())
            registered = registered || known.identifier == *domain;
        if (!registered) {
            complain("no domain " + *domain + " is registered");
            return kUsage;
        }
    } catch (const std::exception& error) {
        complain(std::string("cannot read the registered domains: ") + error.what());
        return kUsage;
    }

    // Filled once the sheet exists; a request to come forward before that finds nothing to raise.
    auto shown = std::make_shared<QPointer<ActionViewController>>();
    try {
        // A thrown error leads to status 2, a null result to status 1. The callback captures the
        // holder, not this program, and the holder's pointer is read and filled on the main thread
        // only, so it needs no lock.
        instance_ = platform::fileprovider::ActionSheetInstance::claim(*domain, [shown] {
            // Called on the bus's thread; the windows are raised on the main thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [shown] {
                    if (ActionViewController* controller = *shown) {
                        controller->show();
                        controller->raise();
                        controller->activateWindow();
                    }
                    // Comes after the window, so that an open sign-in page is raised above it.
                    ServiceRegistry::shared().get<CustomWebAuthenticationSessionKey>()->raise();
                },
                Qt::QueuedConnection);
        });
    } catch (const std::exception& error) {
        complain(error.what());
        return kUsage;
    }
    if (!instance_) {
        complain("the sign-in sheet of " + *domain + " is already open");
        return ProcessActionExtensionContext::kCancelled;
    }

    // An empty exit_ is allowed here: the context then ends the application's event loop instead.
    context_ = std::make_shared<ProcessActionExtensionContext>(*domain, exit_);
    registry.install<TerminatorKey>(std::make_shared<CancellingTerminator>(context_));
    std::shared_ptr<platform::ipc::NotificationCenter> center;
    try {
        center = registry.get<DistributedNotificationCenterKey>();
    } catch (const std::exception& error) {
        complain(std::string("cannot reach the session bus: ") + error.what());
        return kUsage;
    }
    controller_ = std::make_unique<ActionViewController>(context_, center);
    controller_->setWindowTitle(QString::fromStdString(registry.get<AppEnvironmentKey>()->appName()));
    // No error is passed in from outside, so the one this program is started for is built here.
    // With another code prepareForError would embed no sheet and the window would stay empty.
    controller_->prepareForError(platform::fileprovider::fileProviderError(
        platform::fileprovider::FileProviderErrorCode::notAuthenticated));
    controller_->show();
    *shown = controller_.get();
    return std::nullopt;
}

}  // namespace tessel
