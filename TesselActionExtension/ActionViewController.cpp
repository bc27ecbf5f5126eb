/*
 * Embeds a sign-in sheet in an initially empty window when handed a not-authenticated error, and
 * treats closing the window as giving up. The sheet's model is built from the two shared services
 * held here. The sheet's dismiss callback closes this window, which leads back through closeEvent
 * into the model.
 */
#include "TesselActionExtension/ActionViewController.h"

#include <QtGui/QCloseEvent>
#include <QtWidgets/QVBoxLayout>

#include "FileProvider/FileProviderError.h"

namespace tessel {

ActionViewController::ActionViewController(
    std::shared_ptr<platform::fileprovider::ActionExtensionContext> extensionContext,
    std::shared_ptr<platform::ipc::NotificationCenter> distributedNotificationCenter, QWidget* parent)
    : QWidget(parent),
      extensionContext_(std::move(extensionContext)),
      distributedNotificationCenter_(std::move(distributedNotificationCenter)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void ActionViewController::prepareForError(const platform::foundation::Error& error) {
    if (error.domain() != platform::foundation::kFileProviderErrorDomain) return;
    if (error.code() !=
        static_cast<std::int64_t>(platform::fileprovider::FileProviderErrorCode::notAuthenticated))
        return;
    auto context = extensionContext_;
    auto center = distributedNotificationCenter_;
    view_ = new AuthenticationView(
        [context, center] { return std::make_shared<AuthenticationViewModel>(center, context); },
        [this] { close(); }, this);
    layout()->addWidget(view_);
}

// Pressing Cancel cancels the model twice: once in the view, and again here when its dismiss
// closes the window. The model's requestEnded_ turns the second call into a no-op.
void ActionViewController::closeEvent(QCloseEvent* event) {
    // Closing the window is the user's cancel (a request already ended stays as it ended).
    if (view_) view_->viewModel().cancel();
    QWidget::closeEvent(event);
}

}  // namespace tessel
