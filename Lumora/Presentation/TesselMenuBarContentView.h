#pragma once
// What the menu panel shows: the signed-in rows (folder, web site, storage, empty bin, full
// synchronisation, preferences, feedback, transfer window) or the signed-out rows (connect,
// preferences), then the log-folder row while Alt is held, a divider and "Quit" (Ctrl+Q).
// Rows are found by their object names, which are the names of the rows' roles.

#include <QtCore/QStringList>
#include <QtWidgets/QWidget>
#include <functional>

#include "Feature/SpaceUsage/SpaceUsageViewModel.h"
#include "Presentation/AppState.h"
#include "Presentation/MenuBarViewModel.h"
#include "Presentation/MenuItemModels.h"
#include "Presentation/ModifierKeyObserver.h"

class QAbstractButton;
class QMenu;

namespace tessel {

class TesselMenuBarContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 256;
    static constexpr int kRowHeight = 24;

    explicit TesselMenuBarContentView(AppState& appState, QWidget* parent = nullptr);

    MenuBarViewModel& viewModel() { return viewModel_; }
    SpaceUsageViewModel& spaceUsageViewModel() { return spaceUsageViewModel_; }
    QMenu& logFolderMenu() { return *logFolderMenu_; }

    // The titles of the rows on show, top to bottom, with "-" for a divider.
    QStringList visibleRowTitles() const;

signals:
    // A row started its action; the panel closes so that what it opens is in front.
    void actionTriggered();

private:
    QAbstractButton* addRow(QLayout* layout, QAbstractButton* row, const char* name,
                            std::function<void()> action);
    void addDivider(QLayout* layout);
    void showRows();
    void openSupportURL();
    void quitApplication();

    AppState& appState_;
    MenuBarViewModel viewModel_;
    SpaceUsageViewModel spaceUsageViewModel_;
    MenuOpenFolderButtonModel openFolderModel_;
    MenuOpenWebsiteModel openWebsiteModel_;
    MenuOpenLogFolderModel openLogFolderModel_;
    ModifierKeyObserver keyObserver_;
    QWidget* signedInRows_;
    QWidget* signedOutRows_;
    QWidget* logFolderRow_;
    QMenu* logFolderMenu_;
};

}  // namespace tessel
