/*
 * Builds the panel's rows once, in the constructor, and afterwards only shows or hides them.
 * addRow() gives an ordinary row its name, height and click path: actionTriggered() first, then
 * the row's action, which goes to a model, a registry service or the row's own button. Signals
 * drive the rest: the login state picks the row group, the Alt observer shows the log-folder row,
 * presenting the menu starts the upgrade check, and a newly set support address is opened.
 */
#include "Presentation/TesselMenuBarContentView.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>
#include <QtWidgets/QFrame>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include "Feature/SpaceUsage/MenuEmptyBinButton.h"
#include "Feature/SpaceUsage/MenuSpaceUsageView.h"
#include "Feature/Sync/ForcedSyncButton.h"
#include "Presentation/AlertGate.h"
#include "Presentation/Translations.h"
#include "Presentation/UiServiceKeys.h"
#include "TesselDesign/LeadingAlignedButton.h"
#include "Utils/ErrorClassification.h"

namespace tessel {

namespace {

QVBoxLayout* column(QWidget* owner) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    return layout;
}

void openWindow(const char* identifier) {
    ServiceRegistry::shared().get<WindowManagerKey>()->openWindow(identifier);
}

}  // namespace

// The key observer filters events on the application object, so that object must exist before this
// view is built, and keys are seen whichever of its widgets has the focus.
TesselMenuBarContentView::TesselMenuBarContentView(AppState& appState, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      keyObserver_(QCoreApplication::instance()),
      signedInRows_(new QWidget(this)),
      signedOutRows_(new QWidget(this)),
      logFolderRow_(nullptr),
      logFolderMenu_(new QMenu(this)) {
    setFixedWidth(kWidth);
    auto* outer = column(this);
    // Replaces the zero margins from column() with 4 pixels above and below; the nested groups
    // keep none.
    outer->setContentsMargins(0, 4, 0, 4);

    const QString appName = QString::fromStdString(openFolderModel_.appEnvironment->appName());

    auto* signedIn = column(signedInRows_);
    addRow(signedIn, new design::LeadingAlignedButton(localizedString("Open the %1 folder").arg(appName)),
           "MenuOpenFolderButton", [this] { openFolderModel_.open(); });
    addRow(signedIn, new design::LeadingAlignedButton(localizedString("Go to the %1 website").arg(appName)),
           "MenuOpenWebsiteButton", [this] { openWebsiteModel_.open(); });
    addDivider(signedIn);
    auto* space = new MenuSpaceUsageView(spaceUsageViewModel_);
    space->setObjectName(QStringLiteral("MenuSpaceUsageView"));
    signedIn->addWidget(space);
    auto* emptyBin = new MenuEmptyBinButton(spaceUsageViewModel_);
    addRow(signedIn, emptyBin, "MenuEmptyBinButton", [emptyBin] { emptyBin->emptyBin(); });
    addDivider(signedIn);
    auto* forcedSync = new ForcedSyncButton();
    addRow(signedIn, forcedSync, "ForcedSyncButton", [forcedSync] { forcedSync->forceSync(); });
    addRow(signedIn, new design::LeadingAlignedButton(localizedString("PreferencesMainMenu")),
           "PreferencesMenuContentView", [] { openWindow("settings"); });
    addDivider(signedIn);
    addRow(signedIn, new design::LeadingAlignedButton(localizedString("Send feedback")), "MenuSupportButton",
           [this] {
               // Only failures are handled here. A loaded address arrives through urlChanged and
               // is opened by openSupportURL(); a cancelled load stays silent.
               viewModel_.loadSupportURL([](std::exception_ptr error) {
                   if (error && !isCancelled(error)) AlertGate::shared().presentError(error);
               });
           });
    addRow(signedIn, new design::LeadingAlignedButton(localizedString("Notification Center")),
           "NotificationCenterMenuButton", [] { openWindow("transferCenter"); });
    outer->addWidget(signedInRows_);

    auto* signedOut = column(signedOutRows_);
    addRow(signedOut, new design::LeadingAlignedButton(localizedString("Connect")), "OnBoardingButton",
           [] { openWindow("onboarding"); });
    // Has the same object name as the signed-in row, so a lookup over the whole view matches both;
    // search within one group to get a single row.
    addRow(signedOut, new design::LeadingAlignedButton(localizedString("PreferencesMainMenu")),
           "PreferencesMenuContentView", [] { openWindow("settings"); });
    outer->addWidget(signedOutRows_);

    using Executable = MenuOpenLogFolderModel::Executable;
    connect(logFolderMenu_->addAction(localizedString("Application")), &QAction::triggered, this,
            [this] { openLogFolderModel_.open(Executable::application); });
    connect(logFolderMenu_->addAction(localizedString("Extension")), &QAction::triggered, this,
            [this] { openLogFolderModel_.open(Executable::extension); });
    auto* logFolder = new design::LeadingAlignedButton(localizedString("Open Log Folder"));
    logFolder->setObjectName(QStringLiteral("MenuOpenLogFolderButton"));
    logFolder->setFixedHeight(kRowHeight);
    // Wired without addRow(), so opening the menu doesn't emit actionTriggered(), the signal on
    // which the panel closes. With a row height of 24 the popup starts at the row's point (0, 24),
    // just under its left edge.
    connect(logFolder, &QAbstractButton::clicked, this, [this, logFolder] {
        logFolderMenu_->popup(logFolder->mapToGlobal(QPoint(0, logFolder->height())));
    });
    logFolderRow_ = logFolder;
    outer->addWidget(logFolderRow_);
    // The observer signals changes only, so the row's first state is read from it.
    logFolderRow_->setVisible(keyObserver_.isOptionKeyPressed());
    connect(&keyObserver_, &ModifierKeyObserver::isOptionKeyPressedChanged, logFolderRow_,
            &QWidget::setVisible);

    addDivider(outer);
    auto* quit = addRow(outer, new design::LeadingAlignedButton(localizedString("Quit")), "QuitButton",
                        [this] { quitApplication(); });
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    shortcut->setContext(Qt::WindowShortcut);
    // Ctrl+Q clicks the button rather than calling quitApplication(), so it takes the same path,
    // actionTriggered() included.
    connect(shortcut, &QShortcut::activated, quit, &QAbstractButton::click);

    connect(&appState_, &AppState::isLoggedInChanged, this, &TesselMenuBarContentView::showRows);
    connect(&appState_, &AppState::isMenuPresentedChanged, this, [this](bool presented) {
        if (presented) viewModel_.checkUpgradeAvailability();
    });
    connect(&viewModel_, &MenuBarViewModel::urlChanged, this, &TesselMenuBarContentView::openSupportURL);
    // isLoggedInChanged covers later changes only; without this call both groups would show at
    // first.
    showRows();
}

QAbstractButton* TesselMenuBarContentView::addRow(QLayout* layout, QAbstractButton* row, const char* name,
                                                  std::function<void()> action) {
    row->setObjectName(QString::fromLatin1(name));
    row->setFixedHeight(kRowHeight);
    // The signal goes out first, so the panel can close before the action opens a window or
    // folder.
    connect(row, &QAbstractButton::clicked, this, [this, action = std::move(action)] {
        emit actionTriggered();
        action();
    });
    layout->addWidget(row);
    return row;
}

void TesselMenuBarContentView::addDivider(QLayout* layout) {
    // Created without a parent: addWidget() gives it to the widget that owns the layout, which
    // then deletes it.
    auto* line = new QFrame();
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    line->setContentsMargins(8, 0, 8, 0);
    layout->addWidget(line);
}

void TesselMenuBarContentView::showRows() {
    signedInRows_->setVisible(appState_.isLoggedIn());
    signedOutRows_->setVisible(!appState_.isLoggedIn());
}

void TesselMenuBarContentView::openSupportURL() {
    const auto& url = viewModel_.url();
    // loadSupportURL() clears the address first, which also emits urlChanged; that signal ends
    // here.
    if (!url) return;
    // The address comes from the service: the opener lets web addresses through only.
    ServiceRegistry::shared().get<URLOpenerKey>()->openURL(*url);
}

void TesselMenuBarContentView::quitApplication() {
    ServiceRegistry::shared().get<TerminatorKey>()->terminate();
}

// Walks the layouts depth first. Buttons, dividers and the storage view each add one entry and are
// not entered; other containers, such as the row groups, are. Signed out with Alt up, the result
// is the titles of Connect and the preferences, then "-" and Quit.
QStringList TesselMenuBarContentView::visibleRowTitles() const {
    QStringList titles;
    // Layout order is the order on screen; a hidden group hides its rows.
    std::function<void(const QWidget*)> walk = [&](const QWidget* widget) {
        const auto* layout = widget->layout();
        if (!layout) return;
        for (int i = 0; i < layout->count(); ++i) {
            const QWidget* child = layout->itemAt(i)->widget();
            // isHidden() reads the child's own state, not whether it is on screen, so the titles
            // can be read while the panel is closed. Spacers and nested layouts have no widget and
            // are skipped.
            if (!child || child->isHidden()) continue;
            if (const auto* button = qobject_cast<const QAbstractButton*>(child))
                titles << button->text();
            else if (child->objectName() == QLatin1String("divider"))
                titles << QStringLiteral("-");
            else if (child->objectName() == QLatin1String("MenuSpaceUsageView"))
                titles << QStringLiteral("[Storage]");
            else
                walk(child);
        }
    };
    walk(this);
    return titles;
}

}  // namespace tessel
