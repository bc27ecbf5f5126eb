/*
 * Builds the tabs and lets the sign-in state decide whether the account page exists.
 */
#include "Feature/Settings/SettingsView.h"

#include "Design/Lumora/DesignLumora.h"
#include "Feature/Settings/AccountView.h"
#include "Feature/Settings/AppSettingsView.h"
#include "Presentation/Translations.h"

namespace tessel {

SettingsView::SettingsView(AppState& appState, QWidget* parent)
    : QTabWidget(parent), preferences_(new AppSettingsView(this)) {
    setDocumentMode(true);
    addTab(preferences_, DesignLumora::Assets::icon_general.image(), localizedString("Preferences"));
    connect(&appState, &AppState::isLoggedInChanged, this, &SettingsView::isLoggedInChanged);
    // The signal reports later changes only, so the current state is applied once here.
    isLoggedInChanged(appState.isLoggedIn());
}

void SettingsView::isLoggedInChanged(bool isLoggedIn) {
    // account_ also records whether the tab exists, so a repeated value neither adds a second tab
    // nor deletes twice.
    if (isLoggedIn && !account_) {
        account_ = new AccountView(this);
        addTab(account_, DesignLumora::Assets::icon_account.image(), localizedString("Account"));
    } else if (!isLoggedIn && account_) {
        // removeTab takes the page out without deleting it, hence the separate delete.
        removeTab(indexOf(account_));
        delete account_;
        account_ = nullptr;
    }
}

}  // namespace tessel
