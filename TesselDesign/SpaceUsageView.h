#pragma once
// The storage gauge: a "Storage" header with the quota, a bar in which live files (green) and
// the bin (red) take their share of the quota, and the legend. Without a quota the two parts
// together fill half of the bar over a fading track with an infinity sign. The view only draws
// the figures it is given.

#include <QtCore/QPointF>
#include <QtCore/QVariantAnimation>
#include <QtWidgets/QWidget>
#include <cstdint>
#include <vector>

#include "TesselDesign/SpaceUsageCategoriesView.h"
#include "TesselDesign/SpaceUsageCategoryViewModel.h"

namespace tessel::design {

// The share of the bar each part takes, from raw figures that may disagree with each other (a
// bin larger than the used space, use beyond the quota, negative counts): each share is within
// 0..1 and together they never pass the end of the bar.
struct SpaceUsageBarFractions {
    double used = 0;
    double bin = 0;
    bool operator==(const SpaceUsageBarFractions&) const = default;
};
SpaceUsageBarFractions spaceUsageBarFractions(std::int64_t usedSpace, std::int64_t binSpace,
                                              std::int64_t totalSpace);

class SpaceUsageView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPadding = 16;
    static constexpr int kRowSpacing = 8;
    static constexpr int kBarHeight = 16;

    explicit SpaceUsageView(QWidget* parent = nullptr);

    void setUsage(std::int64_t usedSpace, std::int64_t binSpace, std::int64_t totalSpace,
                  const std::vector<SpaceUsageCategoryViewModel>& categories);

    // The shares drawn now (they move to new figures in a short ease-in-out animation while the
    // view is shown).
    SpaceUsageBarFractions shownFractions() const { return shown_; }
    bool isAnimating() const { return animation_.state() == QAbstractAnimation::Running; }
    SpaceUsageCategoriesView& categoriesView() { return *categories_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeLegend();
    QRect headerRect() const;
    QRect barRect() const;

    std::int64_t totalSpace_ = 0;
    SpaceUsageBarFractions shown_;
    QVariantAnimation animation_;
    SpaceUsageCategoriesView* categories_;
};

}  // namespace tessel::design
