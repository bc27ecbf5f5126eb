#pragma once
// One page of the tour: the step's picture filling the page (what overflows is cut), and its
// text in white on a dark band across the bottom. A step change cross-fades the pictures while
// the old text slides out towards the trailing edge and the new one slides in from it.

#include <QtCore/QVariantAnimation>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>
#include <map>

#include "Feature/Onboarding/OnBoardingViewModel.h"

namespace tessel {

class OnBoardingPageView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBandMaximumHeight = 96;
    static constexpr int kTextHorizontalPadding = 48;
    static constexpr qreal kBandOpacity = 0.7;
    static constexpr int kTransitionMilliseconds = 350;

    // Follows `step` of the view model, which outlives the page.
    explicit OnBoardingPageView(OnBoardingViewModel& step, QWidget* parent = nullptr);

    bool isAnimating() const { return transition_.state() == QAbstractAnimation::Running; }

    QSize sizeHint() const override { return {720, 432}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void stepChanged(OnBoardingStep step);
    const QImage& filledPicture(OnBoardingStep step);
    void paintPage(QPainter& painter, OnBoardingStep step, qreal opacity);
    void paintText(QPainter& painter, const QRect& band, OnBoardingStep step, qreal offset, qreal opacity);

    OnBoardingStep shown_;
    OnBoardingStep previous_;
    QVariantAnimation transition_;
    // Pictures rendered at the page's size; dropped when the page is resized.
    std::map<OnBoardingStep, QImage> pictures_;
};

}  // namespace tessel
