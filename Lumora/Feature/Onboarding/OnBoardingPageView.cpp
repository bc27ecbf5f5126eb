/*
 * Paints the current tour step and animates the change to another. A step signal from the view
 * model records the old and new step and restarts a 0 to 1 animation, whose ticks only request a
 * repaint. The paint code derives opacities and text offsets from the animation's progress, and
 * takes pictures from a cache filled on demand and emptied on resize.
 */
#include "Feature/Onboarding/OnBoardingPageView.h"

#include <QtCore/QEasingCurve>
#include <QtGui/QPainter>
#include <algorithm>

namespace tessel {

OnBoardingPageView::OnBoardingPageView(OnBoardingViewModel& step, QWidget* parent)
    : QWidget(parent), shown_(step.currentStep()), previous_(step.currentStep()) {
    // Qt no longer clears the background, so paintEvent must cover every pixel itself; its black
    // fill does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    transition_.setStartValue(0.0);
    transition_.setEndValue(1.0);
    transition_.setDuration(kTransitionMilliseconds);
    transition_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&transition_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(&step, &OnBoardingViewModel::currentStepChanged, this, &OnBoardingPageView::stepChanged);
}

void OnBoardingPageView::stepChanged(OnBoardingStep step) {
    // A repeated step is ignored while the page is at rest, so it causes no needless fade.
    if (step == shown_ && !isAnimating()) return;
    // Must come before shown_ is overwritten, or the page being left would be lost.
    previous_ = shown_;
    shown_ = step;
    transition_.stop();
    transition_.start();
}

void OnBoardingPageView::resizeEvent(QResizeEvent* event) {
    // Cached pictures are cut to the old size and would no longer fit the page.
    pictures_.clear();
    QWidget::resizeEvent(event);
}

const QImage& OnBoardingPageView::filledPicture(OnBoardingStep step) {
    auto found = pictures_.find(step);
    if (found != pictures_.end()) return found->second;
    // Scaled to cover the whole page, keeping its proportions, then centred: the overflow on
    // one axis is cut.
    const qreal ratio = devicePixelRatioF();
    // The page in device pixels, so pictures stay sharp on high-density screens: 720x432 at ratio
    // 2 gives 1440x864.
    const QSize page = (QSizeF(size()) * ratio).toSize();
    const QSize drawn = picture(step).defaultSize().scaled(page, Qt::KeepAspectRatioByExpanding);
    QImage full = picture(step).render(drawn);
    // With a 720x432 page at ratio 1, a 1000x500 picture is scaled to 864x432, and (864 - 720) / 2
    // = 72 pixels go from each side.
    QImage cut = full.copy((drawn.width() - page.width()) / 2, (drawn.height() - page.height()) / 2,
                           page.width(), page.height());
    // Tells the painter that the image is in device pixels; without it the picture would be drawn
    // too large at ratios above 1.
    cut.setDevicePixelRatio(ratio);
    // References to map elements survive later insertions, so the result stays valid until the
    // next resize.
    return pictures_.emplace(step, std::move(cut)).first->second;
}

void OnBoardingPageView::paintPage(QPainter& painter, OnBoardingStep step, qreal opacity) {
    painter.setOpacity(opacity);
    painter.drawImage(QPoint(0, 0), filledPicture(step));
    painter.setOpacity(1.0);
}

void OnBoardingPageView::paintText(QPainter& painter, const QRect& band, OnBoardingStep step, qreal offset,
                                   qreal opacity) {
    QFont headline = font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() + 2);
    painter.setFont(headline);
    painter.setPen(Qt::white);
    painter.setOpacity(opacity);
    const QRect area =
        band.adjusted(kTextHorizontalPadding, 0, -kTextHorizontalPadding, 0).translated(qRound(offset), 0);
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text(step));
    painter.setOpacity(1.0);
}

void OnBoardingPageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const qreal progress = isAnimating() ? transition_.currentValue().toReal() : 1.0;

    painter.fillRect(rect(), Qt::black);
    // The old picture stays opaque underneath while the new one fades in over it, so the black
    // fill does not show through halfway.
    if (progress < 1.0) paintPage(painter, previous_, 1.0);
    paintPage(painter, shown_, progress);

    // The band sits at the bottom and shrinks to the page height when that is under 96; at height
    // 432 it starts at 336.
    const QRect band(0, height() - std::min(kBandMaximumHeight, height()), width(),
                     std::min(kBandMaximumHeight, height()));
    QColor shade(Qt::black);
    shade.setAlphaF(kBandOpacity);
    painter.fillRect(band, shade);

    // Keeps long text from spilling over the picture above the band.
    painter.setClipRect(band);
    // The trailing edge is the right one in left-to-right languages.
    const qreal trailing = layoutDirection() == Qt::RightToLeft ? -width() : width();
    // At width 720 and progress 0.25, left to right, the old text is 180 to the right at opacity
    // 0.75 and the new one 540 to the right at 0.25.
    if (progress < 1.0) paintText(painter, band, previous_, trailing * progress, 1.0 - progress);
    paintText(painter, band, shown_, trailing * (1.0 - progress), progress);
}

}  // namespace tessel
