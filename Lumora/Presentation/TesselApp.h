#pragma once
// The application: its registry values, its delegate and its scenes (the tray icon with the menu
// panel, and the onboarding, transfer and settings windows, one window per identifier).
//
// Built in two steps because the second needs the window system: the constructor installs the
// registry values every later read sees and needs no display (a start that only hands over to a
// running instance stops after it); `buildScenes()` then creates the shared state and what the
// user sees.

#include <memory>

#include "Logger/TesselLogger.h"
#include "Presentation/AppDelegate.h"

namespace tessel {

class AppState;
class MenuBarPanel;
class StatusBarIcon;

class TesselApp {
public:
    TesselApp();
    ~TesselApp();

    // Replaces the registry's live values before anything reads them: the edition record, the
    // shared store written as the application, its history observer, the main queue and the
    // texts of the errors it shows.
    static void installAppDependencies();

    // Needs the QApplication of the process. Opens the onboarding by itself when the user still
    // needs it (the answer comes from a domain check off the main thread).
    void buildScenes();

    // Destroys what `buildScenes()` made, open windows included; called while the QApplication
    // still exists.
    void endScenes();

    // Another start of the application asked this one to show itself: its open windows come
    // forward, or the menu panel opens when none is.
    void showRunningInstance();

    AppDelegate& appDelegate() { return appDelegate_; }
    AppState& appState() { return *appState_; }
    MenuBarPanel& menuPanel() { return *menuPanel_; }
    StatusBarIcon& statusBarIcon() { return *statusBarIcon_; }

private:
    void openOnboardingIfNeeded();

    TesselLogger logger{"TesselApp"};
    AppDelegate appDelegate_;
    std::unique_ptr<AppState> appState_;
    std::unique_ptr<MenuBarPanel> menuPanel_;
    std::unique_ptr<StatusBarIcon> statusBarIcon_;
};

}  // namespace tessel
