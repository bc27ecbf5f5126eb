/*
 * Connects a checkbox to its view model in both directions: a click runs toggle, and whatever
 * state the model then publishes is written back into the box.
 */
#include "Feature/Settings/LoginItemsView.h"

#include <QtGui/QShowEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>

#include "Presentation/ErrorTexts.h"
#include "Presentation/Translations.h"

namespace tessel {

LoginItemsView::LoginItemsView(QWidget* parent)
    : QWidget(parent), viewModel_(new LoginItemsViewModel(this)), checkBox_(new QCheckBox(this)) {
    checkBox_->setText(localizedString("Launch %1 at system startup")
                           .arg(QString::fromStdString(viewModel_->appEnvironment->appName())));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(checkBox_);
    row->addStretch(1);
    // `clicked` comes from the user only; setChecked below never loops back into an action.
    connect(checkBox_, &QCheckBox::clicked, this, &LoginItemsView::userClicked);
    connect(viewModel_, &LoginItemsViewModel::isLoginItemEnabledChanged, checkBox_, &QCheckBox::setChecked);
}

void LoginItemsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, such as a restored window, and is skipped.
    // Any other show reads the state from the service again.
    if (!event->spontaneous()) viewModel_->setIsLoginItemEnabled(viewModel_->loginItemsService->isEnabled());
}

void LoginItemsView::userClicked(bool checked) {
    try {
        viewModel_->toggle(checked);
    } catch (const std::exception& error) {
        // When the switch itself fails, toggle publishes the service's state before rethrowing, so
        // the box is already corrected when the error appears.
        presentError(error);
    }
}

}  // namespace tessel
