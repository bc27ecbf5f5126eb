/*
 * Connects a checkbox to the view model's setting and that setting to the updater. A click goes to
 * the view model first, and its change signal then comes back to refresh the box and, if the value
 * differs, to write it to the updater.
 */
#include "Feature/Settings/AppAutoUpdateView.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>

#include "Presentation/Translations.h"

namespace tessel {

AppAutoUpdateView::AppAutoUpdateView(AppUpdateViewModel& viewModel, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      checkBox_(new QCheckBox(localizedString("Check automatically available updates"), this)),
      value_(viewModel.shouldAutomaticallyCheckForUpdates()) {
    checkBox_->setChecked(value_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(checkBox_);
    row->addStretch(1);
    // Uses clicked, which setChecked does not emit, so refreshing the box from code cannot loop
    // back into the view model.
    connect(checkBox_, &QCheckBox::clicked, &viewModel_,
            &AppUpdateViewModel::setShouldAutomaticallyCheckForUpdates);
    connect(&viewModel_, &AppUpdateViewModel::shouldAutomaticallyCheckForUpdatesChanged, this,
            &AppAutoUpdateView::valueChanged);
}

void AppAutoUpdateView::valueChanged(bool value) {
    checkBox_->setChecked(value);
    // The box is refreshed in any case, but a repeated value stops here and causes no second write
    // to the updater.
    if (value == value_) return;
    value_ = value;
    viewModel_.appUpdater->setAutomaticallyChecksForUpdates(value);
}

}  // namespace tessel
