#pragma once
// The item actions' window: it is given the error the File Provider host met and shows the
// sign-in sheet for the not-authenticated error only (its domain and code compared); for any
// other error it shows nothing and leaves the request alone.

#include <QtWidgets/QWidget>
#include <memory>

#include "FileProvider/ActionExtensionContext.h"
#include "Foundation/Error.h"
#include "Ipc/NotificationCenter.h"
#include "TesselActionExtension/AuthenticationView.h"

namespace tessel {

class ActionViewController final : public QWidget {
    Q_OBJECT
public:
    ActionViewController(std::shared_ptr<platform::fileprovider::ActionExtensionContext> extensionContext,
                         std::shared_ptr<platform::ipc::NotificationCenter> distributedNotificationCenter,
                         QWidget* parent = nullptr);

    void prepareForError(const platform::foundation::Error& error);

    // The sheet embedded last, none before the first not-authenticated error.
    AuthenticationView* authenticationView() const { return view_; }

private:
    void closeEvent(QCloseEvent* event) override;

    std::shared_ptr<platform::fileprovider::ActionExtensionContext> extensionContext_;
    std::shared_ptr<platform::ipc::NotificationCenter> distributedNotificationCenter_;
    AuthenticationView* view_ = nullptr;
};

}  // namespace tessel
