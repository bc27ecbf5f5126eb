/*
 * Draws the tray icon from two inputs, the model's state and the sign-in state, and turns clicks
 * into a request for the panel. A change in either input runs updateImage, which picks a name,
 * compares it with the one on screen and sets a cached icon. Clicks go to the sign-in view first
 * and are passed on only if it does not take them.
 */
#include "Feature/Sync/StatusBarIcon.h"

#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>

#include "Design/Lumora/DesignLumora.h"

namespace tessel {

namespace {

const design::ImageAsset& assetNamed(std::string_view name) {
    using namespace DesignLumora;
    static const design::ImageAsset* const assets[] = {
        &Assets::pret,
        &Assets::error,
        &Assets::disconnected,
        &Assets::sync_progress_01,
        &Assets::sync_progress_02,
        &Assets::sync_progress_03,
        &Assets::sync_progress_04,
        &Assets::sync_progress_05,
        &Assets::sync_progress_06,
    };
    for (const auto* asset : assets)
        if (asset->name == name) return *asset;
    // An unknown name falls back to this image, so the caller always gets a valid reference.
    return Assets::pret;
}

}  // namespace

StatusBarIcon::StatusBarIcon(AppState& appState, std::unique_ptr<StatusBarIconModel> viewModel,
                             QObject* parent)
    : QObject(parent),
      appState_(appState),
      viewModel_(std::move(viewModel)),
      signInView_([&appState](bool value) { appState.setIsLoggedIn(value); },
                  [&appState](bool value) { appState.setShouldShowSignIn(value); }) {
    connect(viewModel_.get(), &StatusBarIconModel::iconImageChanged, this, &StatusBarIcon::updateImage);
    connect(&appState_, &AppState::isLoggedInChanged, this, &StatusBarIcon::updateImage);
    connect(&appState_, &AppState::shouldShowSignInChanged, &signInView_,
            &EmptySignInView::shouldShowSignInChanged);
    connect(&trayIcon_, &QSystemTrayIcon::activated, this, &StatusBarIcon::onTrayActivated);
    trayIcon_.setToolTip(QGuiApplication::applicationDisplayName());
    // shownImage_ is still empty, so this first call always sets an icon, and does so before the
    // tray icon becomes visible.
    updateImage();
    trayIcon_.show();
}

std::string_view StatusBarIcon::imageName(StatusBarIconModel::IconImage image, bool isLoggedIn) {
    using Kind = StatusBarIconModel::IconImage::Kind;
    // Being signed out overrides whatever the model reports, including a running animation.
    if (!isLoggedIn) return "disconnected";
    switch (image.kind) {
        case Kind::idle:
            return "pret";
        case Kind::error:
            return "error";
        case Kind::offline:
            return "disconnected";
        case Kind::animating: {
            static constexpr std::string_view frames[] = {"sync_progress_01", "sync_progress_02",
                                                          "sync_progress_03", "sync_progress_04",
                                                          "sync_progress_05", "sync_progress_06"};
            // Frames count from 1: frame 1 reads index 0 and frame 6 reads index 5. A frame of 0
            // or 7 would fall outside the array and gets the idle image instead.
            if (image.frame >= 1 && image.frame <= 6) return frames[image.frame - 1];
            return "pret";
        }
    }
    return "pret";
}

QPoint StatusBarIcon::anchor() const {
    // A StatusNotifierItem host keeps the icon's place to itself (the geometry is empty).
    const QRect geometry = trayIcon_.geometry();
    if (geometry.isValid() && !geometry.isEmpty()) return geometry.bottomLeft();
    return QCursor::pos();
}

void StatusBarIcon::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Other activations, such as a double or middle click, are ignored.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
    // A true result means the sign-in view has handled the click, so the panel is not requested.
    if (signInView_.raise()) return;
    emit activated(anchor());
}

void StatusBarIcon::updateImage() {
    const std::string_view name = imageName(viewModel_->iconImage(), appState_.isLoggedIn());
    // Skips needless tray updates: while signed out, each animation tick still resolves to
    // "disconnected" and stops here.
    if (name == shownImage_) return;
    shownImage_ = std::string(name);
    trayIcon_.setIcon(icon(name));
}

const QIcon& StatusBarIcon::icon(std::string_view name) {
    auto found = icons_.find(name);
    // The image is created on first use only. Map entries keep their address when others are
    // added, so the returned reference stays valid as the cache grows.
    if (found == icons_.end()) found = icons_.emplace(std::string(name), assetNamed(name).image()).first;
    return found->second;
}

}  // namespace tessel
