#pragma once
// The "Preferences" tab: automatic update checks, launch at login, the installed version and a
// button that checks for updates now. Each time the tab appears it shows the updater's own
// automatic-check setting.

#include <QtWidgets/QWidget>

#include "Feature/Settings/AppAutoUpdateView.h"
#include "Feature/Settings/LoginItemsView.h"
#include "Feature/Update/AppUpdateViewModel.h"

class QLabel;
class QPushButton;

namespace tessel {

class AppSettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHorizontalPadding = 64;
    static constexpr int kSpacing = 8;
    static constexpr int kRowHeight = 24;
    static constexpr int kMinimumGap = 24;

    explicit AppSettingsView(QWidget* parent = nullptr);

    AppUpdateViewModel& viewModel() { return *viewModel_; }
    AppAutoUpdateView& autoUpdateView() { return *autoUpdate_; }
    LoginItemsView& loginItemsView() { return *loginItems_; }
    QLabel* versionLabel() const { return version_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppUpdateViewModel* viewModel_;
    AppAutoUpdateView* autoUpdate_;
    LoginItemsView* loginItems_;
    QLabel* version_;
    QPushButton* checkForUpdates_;
};

}  // namespace tessel
