/*
 * Binds the gauge to the view model: showing the block starts a refresh, and the model's changed
 * signal brings new figures back through showFigures.
 */
#include "Feature/SpaceUsage/MenuSpaceUsageView.h"

#include <QtGui/QShowEvent>
#include <QtWidgets/QVBoxLayout>

#include "Presentation/AlertGate.h"

namespace tessel {

MenuSpaceUsageView::MenuSpaceUsageView(SpaceUsageViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), view_(new design::SpaceUsageView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_, 0, Qt::AlignVCenter);
    setFixedHeight(kHeight);
    connect(&viewModel_, &SpaceUsageViewModel::changed, this, &MenuSpaceUsageView::showFigures);
    showFigures();
}

void MenuSpaceUsageView::showFigures() {
    // usedSpace already excludes the bin, so the first two values do not overlap.
    view_->setUsage(viewModel_.usedSpace(), viewModel_.binSpace(), viewModel_.totalSpace(),
                    viewModel_.categories());
}

void MenuSpaceUsageView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again by the system (a restored window) is no new opening.
    if (event->spontaneous()) return;
    // The callback handles failures only and captures nothing, so it does not depend on this view
    // still existing when the answer comes.
    viewModel_.refresh([](std::exception_ptr error) {
        if (error && !isExpectedFailure(error)) AlertGate::shared().presentError(error);
    });
}

}  // namespace tessel
