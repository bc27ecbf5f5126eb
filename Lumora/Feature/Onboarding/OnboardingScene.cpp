/*
 * Builds the tour window around a new OnBoardingView and registers a factory for it with the
 * window manager. Each call of the factory creates a separate window with its own view model,
 * while the sign-in callback is copied into each.
 */
#include "Feature/Onboarding/OnboardingScene.h"

#include <QtWidgets/QVBoxLayout>

#include "Feature/Onboarding/OnBoardingView.h"
#include "Presentation/AppearHooks.h"
#include "Ui/QtWindowManager.h"

namespace tessel {

OnboardingScene::OnboardingScene(std::function<void(bool)> setShouldShowSignIn)
    : setShouldShowSignIn_(std::move(setShouldShowSignIn)) {}

QWidget* OnboardingScene::makeWindow() const {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(QString::fromStdString(model.appName()));
    window->setObjectName(kIdentifier);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new OnBoardingView(setShouldShowSignIn_, window);
    content->setFixedSize(kWidth, kHeight);
    layout->addWidget(content);
    // The window takes its size from the fixed-size content, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The hook captures this handle and not the scene, since the window may outlive the scene.
    auto visibility = dockIconVisibility.get();
    new AppearHooks(window, [visibility](bool shown) { visibility->showOnboarding(shown); });
    return window;
}

void OnboardingScene::registerWindow(platform::ui::QtWindowManager& windows) const {
    // The factory holds its own copy of the scene, so the registered object may be a temporary.
    windows.registerWindow(kIdentifier, [scene = *this] { return scene.makeWindow(); });
}

}  // namespace tessel
