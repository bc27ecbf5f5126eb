#pragma once
// The tray icon (a StatusNotifierItem on the desktop): shows the state of its model, or
// "disconnected" while nobody is signed in, and asks for the menu panel when clicked. The
// images are the edition's own, shown as drawn.
//
// It also holds the application's sign-in: when the application state asks for one (the
// onboarding's end), the icon's invisible sign-in view opens the web sign-in and writes its
// outcome to the state. While that sign-in's page is open, a click brings the page forward
// instead of opening the panel, whose signed-out rows would only start the onboarding again.

#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtGui/QIcon>
#include <QtWidgets/QSystemTrayIcon>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Feature/Sync/StatusBarIconModel.h"
#include "Presentation/AppState.h"
#include "TesselAuth/EmptySignInView.h"

namespace tessel {

class StatusBarIcon : public QObject {
    Q_OBJECT
public:
    StatusBarIcon(AppState& appState, std::unique_ptr<StatusBarIconModel> viewModel,
                  QObject* parent = nullptr);

    // The image of a state: the model's while signed in, "disconnected" otherwise.
    static std::string_view imageName(StatusBarIconModel::IconImage image, bool isLoggedIn);

    StatusBarIconModel& viewModel() { return *viewModel_; }
    const std::string& shownImageName() const { return shownImage_; }
    QSystemTrayIcon& trayIcon() { return trayIcon_; }
    EmptySignInView& signInView() { return signInView_; }

    // Where the panel should open: below (or above) the icon when the tray tells where it is,
    // else at the pointer, which is where the user just clicked.
    QPoint anchor() const;

signals:
    // The user clicked the icon while no sign-in page is open.
    void activated(QPoint anchor);

private:
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void updateImage();
    const QIcon& icon(std::string_view name);

    AppState& appState_;
    std::unique_ptr<StatusBarIconModel> viewModel_;
    QSystemTrayIcon trayIcon_;
    EmptySignInView signInView_;
    std::string shownImage_;
    // The frames change every 0.1 s; each image is drawn from its file once.
    std::map<std::string, QIcon, std::less<>> icons_;
};

}  // namespace tessel
