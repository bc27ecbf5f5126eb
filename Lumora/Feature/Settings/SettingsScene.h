#pragma once
// The settings window, "settings": titled with the preferences' menu text (without the menu's
// ellipsis), exactly as large as its content, and showing the application in the task bar while
// it is open.

#include <QtWidgets/QWidget>

#include "DI/ServiceRegistry.h"
#include "Managers/DockIconVisibility.h"
#include "Presentation/AppState.h"

namespace platform::ui {
class QtWindowManager;
}

namespace tessel {

class SettingsScene {
public:
    static constexpr const char* kIdentifier = "settings";
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 256;

    // `appState` outlives every window the scene makes.
    explicit SettingsScene(AppState& appState) : appState_(&appState) {}

    // A new window; it is destroyed when closed.
    QWidget* makeWindow() const;
    void registerWindow(platform::ui::QtWindowManager& windows) const;
    // The menu text of "PreferencesMainMenu" without its trailing ellipsis.
    static QString windowTitle();

    Injected<DockIconVisibility> dockIconVisibility;

private:
    AppState* appState_;
};

}  // namespace tessel
