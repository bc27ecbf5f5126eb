/*
 * Builds the application tab: the automatic-update row, the login-item row and a row with the
 * version and a manual update check. The rows share one update view model. Each time the tab is
 * shown, the updater's current setting is copied into that model, whose signal refreshes the
 * checkbox.
 */
#include "Feature/Settings/AppSettingsView.h"

#include <QtGui/QShowEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "Presentation/Translations.h"

namespace tessel {

// The view model has to exist before the automatic-update row, which keeps a reference to it.
// LUMORA_VERSION must be a string literal, as QStringLiteral accepts nothing else.
AppSettingsView::AppSettingsView(QWidget* parent)
    : QWidget(parent),
      viewModel_(new AppUpdateViewModel(this)),
      autoUpdate_(new AppAutoUpdateView(*viewModel_, this)),
      loginItems_(new LoginItemsView(this)),
      version_(
          new QLabel(localizedString("Installed version: %1").arg(QStringLiteral(LUMORA_VERSION)), this)),
      checkForUpdates_(new QPushButton(localizedString("Check for updates"), this)) {
    checkForUpdates_->setObjectName("checkForUpdates");
    autoUpdate_->setFixedHeight(kRowHeight);
    loginItems_->setFixedHeight(kRowHeight);

    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(version_);
    // The fixed spacing keeps version and button apart even when the stretch after it shrinks to
    // nothing.
    versionRow->addSpacing(kMinimumGap);
    versionRow->addStretch(1);
    versionRow->addWidget(checkForUpdates_);

    auto* inner = new QVBoxLayout;
    inner->setSpacing(kSpacing);
    inner->addWidget(autoUpdate_);
    inner->addWidget(loginItems_);
    inner->addLayout(versionRow);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kHorizontalPadding, 0, kHorizontalPadding, 0);
    // Equal stretches above and below keep the rows vertically centred.
    outer->addStretch(1);
    outer->addLayout(inner);
    outer->addStretch(1);

    connect(checkForUpdates_, &QPushButton::clicked, this,
            [this] { viewModel_->appUpdater->checkForUpdates(); });
}

void AppSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored; only a show made by the application re-reads the updater.
    if (!event->spontaneous())
        viewModel_->setShouldAutomaticallyCheckForUpdates(
            viewModel_->appUpdater->automaticallyChecksForUpdates());
}

}  // namespace tessel
