#include "TesselDesign/SpaceUsageCategoriesView.h"

#include <QtWidgets/QHBoxLayout>

#include "TesselDesign/SpaceUsageCategoryView.h"

namespace tessel::design {

SpaceUsageCategoriesView::SpaceUsageCategoriesView(QWidget* parent)
    : QWidget(parent), layout_(new QHBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(kSpacing);
    layout_->addStretch(1);
}

void SpaceUsageCategoriesView::setCategories(const std::vector<SpaceUsageCategoryViewModel>& categories) {
    if (categories == categories_) return;
    categories_ = categories;
    for (auto* view : views_) delete view;
    views_.clear();
    int index = 0;
    for (const auto& category : categories_) {
        auto* view = new SpaceUsageCategoryView(category.spaceUsed, category.id, category.color, this);
        view->setObjectName(category.id);
        // Before the closing stretch, so the entries hug the leading edge.
        layout_->insertWidget(index++, view, 0, Qt::AlignTop);
        // An entry made while the legend is on screen would otherwise show only on a later turn
        // of the event loop, after the gauge has sized the legend without it (to nothing, for a
        // legend of new entries only).
        view->show();
        views_.push_back(view);
    }
}

}  // namespace tessel::design
