#pragma once
// The tour's window, "onboarding": titled with the edition's name, exactly as large as its
// content, and showing the application in the task bar while it is open. Each opening builds a
// fresh content, so the tour starts again at its first page.

#include <QtWidgets/QWidget>
#include <functional>

#include "DI/ServiceRegistry.h"
#include "Managers/DockIconVisibility.h"
#include "Presentation/AppNameModel.h"

namespace platform::ui {
class QtWindowManager;
}

namespace tessel {

class OnboardingScene {
public:
    static constexpr const char* kIdentifier = "onboarding";
    static constexpr int kWidth = 720;
    static constexpr int kHeight = 480;

    explicit OnboardingScene(std::function<void(bool)> setShouldShowSignIn);

    // A new window; it is destroyed when closed.
    QWidget* makeWindow() const;
    // Lets the window manager open the window by its identifier.
    void registerWindow(platform::ui::QtWindowManager& windows) const;

    AppNameModel model;
    Injected<DockIconVisibility> dockIconVisibility;

private:
    std::function<void(bool)> setShouldShowSignIn_;
};

}  // namespace tessel
