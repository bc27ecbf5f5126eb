#pragma once
// The settings window's content: the "Preferences" tab, and the "Account" tab only while a user
// is signed in; the account tab comes and goes at once when the user signs in or out.

#include <QtWidgets/QTabWidget>

#include "Presentation/AppState.h"

namespace tessel {

class AccountView;
class AppSettingsView;

class SettingsView : public QTabWidget {
    Q_OBJECT
public:
    // Follows `isLoggedIn` of `appState`, which outlives the view.
    explicit SettingsView(AppState& appState, QWidget* parent = nullptr);

    AppSettingsView& appSettingsView() { return *preferences_; }
    // The account tab, or null while nobody is signed in.
    AccountView* accountView() const { return account_; }

private:
    void isLoggedInChanged(bool isLoggedIn);

    AppSettingsView* preferences_;
    AccountView* account_ = nullptr;
};

}  // namespace tessel
