#pragma once
// The storage legend: one entry per category, side by side from the leading edge.

#include <QtWidgets/QWidget>
#include <vector>

#include "TesselDesign/SpaceUsageCategoryViewModel.h"

class QHBoxLayout;

namespace tessel::design {

class SpaceUsageCategoryView;

class SpaceUsageCategoriesView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSpacing = 8;

    explicit SpaceUsageCategoriesView(QWidget* parent = nullptr);

    void setCategories(const std::vector<SpaceUsageCategoryViewModel>& categories);
    const std::vector<SpaceUsageCategoryViewModel>& categories() const { return categories_; }

private:
    std::vector<SpaceUsageCategoryViewModel> categories_;
    std::vector<SpaceUsageCategoryView*> views_;
    QHBoxLayout* layout_;
};

}  // namespace tessel::design
