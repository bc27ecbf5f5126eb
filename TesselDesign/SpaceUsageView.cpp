/*
 * Draws a storage gauge from two fractions kept in shown_. setUsage turns raw byte counts into
 * target fractions, then either lets the animation carry shown_ there step by step or assigns it
 * at once; paintEvent reads only shown_ and totalSpace_. The header, bar and legend are stacked
 * from headerRect down, and painting, sizeHint and placeLegend share those rectangles, so a change
 * to one row moves the rows below it.
 */
#include "TesselDesign/SpaceUsageView.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <algorithm>

#include "Foundation/ByteCountFormatter.h"

namespace tessel::design {

namespace {

// The fallback covers a translation that is present but empty; for a missing one translate already
// returns the key.
QString localizedText(const char* key) {
    const QString text = QCoreApplication::translate("Localizable", key);
    return text.isEmpty() ? QString::fromUtf8(key) : text;
}

}  // namespace

// With 30 used, 10 in the bin and a total of 100 the result is 0.3 and 0.1. With a total of 0 the
// denominator is 2 * 40 = 80, giving 0.375 and 0.125. With 90 used, 30 in the bin and a total of
// 100, the bin is cut from 0.3 to the remaining 0.1.
SpaceUsageBarFractions spaceUsageBarFractions(std::int64_t usedSpace, std::int64_t binSpace,
                                              std::int64_t totalSpace) {
    // Negative figures (a bin the service counts larger than the used space) draw as nothing.
    const double used = static_cast<double>(std::max<std::int64_t>(usedSpace, 0));
    const double bin = static_cast<double>(std::max<std::int64_t>(binSpace, 0));
    // Without a quota, live files and bin together fill half of the bar.
    const double denominator = totalSpace >= 1 ? static_cast<double>(totalSpace) : 2 * (used + bin);
    // Reached when there is no quota and both figures are zero; dividing would give NaN fractions.
    if (denominator < 1) return {};
    const double usedFraction = std::min(used / denominator, 1.0);
    // Use beyond the quota: the bin gets what is left of the bar, never more.
    const double binFraction = std::min(bin / denominator, 1.0 - usedFraction);
    return {usedFraction, binFraction};
}

SpaceUsageView::SpaceUsageView(QWidget* parent)
    : QWidget(parent), categories_(new SpaceUsageCategoriesView(this)) {
    animation_.setDuration(300);
    animation_.setEasingCurve(QEasingCurve::InOutQuad);
    // One point carries both fractions, x for used and y for bin, so they move in step. Since both
    // end points keep the sum within 1, the steps between them do too.
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const QPointF point = value.toPointF();
        shown_ = {point.x(), point.y()};
        update();
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SpaceUsageView::setUsage(std::int64_t usedSpace, std::int64_t binSpace, std::int64_t totalSpace,
                              const std::vector<SpaceUsageCategoryViewModel>& categories) {
    totalSpace_ = totalSpace;
    categories_->setCategories(categories);
    const SpaceUsageBarFractions target = spaceUsageBarFractions(usedSpace, binSpace, totalSpace);
    animation_.stop();
    // A hidden view takes the new figures at once. A run interrupted by newer figures continues
    // from the fractions last shown, because shown_ is the start value.
    if (isVisible() && !(target == shown_)) {
        animation_.setStartValue(QPointF(shown_.used, shown_.bin));
        animation_.setEndValue(QPointF(target.used, target.bin));
        animation_.start();
    } else {
        shown_ = target;
    }
    // Must follow setCategories: the legend's height comes from its categories, and updateGeometry
    // makes a parent layout ask for the new sizeHint.
    placeLegend();
    updateGeometry();
    update();
}

QRect SpaceUsageView::headerRect() const {
    return {kPadding, 0, width() - 2 * kPadding, fontMetrics().height()};
}

// QRect::bottom() is the last row inside the rectangle, hence the + 1. With a font height of 20
// the header covers rows 0 to 19, the bar starts at 28 and ends at 43, and the legend starts at
// 52.
QRect SpaceUsageView::barRect() const {
    return {kPadding, headerRect().bottom() + 1 + kRowSpacing, width() - 2 * kPadding, kBarHeight};
}

// The vertical size policy is Fixed, so a layout takes this height as it is; it has to include the
// whole legend.
QSize SpaceUsageView::sizeHint() const {
    const int legendTop = barRect().bottom() + 1 + kRowSpacing;
    return {256, legendTop + categories_->sizeHint().height()};
}

void SpaceUsageView::placeLegend() {
    const int legendTop = barRect().bottom() + 1 + kRowSpacing;
    categories_->setGeometry(kPadding, legendTop, width() - 2 * kPadding, categories_->sizeHint().height());
}

void SpaceUsageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeLegend();
}

void SpaceUsageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect header = headerRect();
    painter.drawText(header, Qt::AlignLeading | Qt::AlignVCenter, localizedText("Storage"));
    // The check also keeps a negative total from becoming a huge number in the unsigned cast.
    if (totalSpace_ >= 1) {
        const QString quota = QString::fromStdString(
            platform::foundation::binaryByteCountString(static_cast<std::uint64_t>(totalSpace_)));
        painter.drawText(header, Qt::AlignTrailing | Qt::AlignVCenter, quota);
    }

    const QRect bar = barRect();
    if (totalSpace_ >= 1) {
        painter.fillRect(bar, spaceUsageGray());
    } else {
        QColor faded = spaceUsageGray();
        faded.setAlphaF(0.1);
        QLinearGradient gradient(bar.topLeft(), bar.topRight());
        gradient.setColorAt(0, spaceUsageGray());
        gradient.setColorAt(1, faded);
        const QString infinity = QStringLiteral("\u221E");
        const int signWidth = fontMetrics().horizontalAdvance(infinity);
        // The track stops 4 pixels short of the infinity sign, so the sign is drawn on a clear
        // background.
        painter.fillRect(bar.adjusted(0, 0, -signWidth - 4, 0), gradient);
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(bar, Qt::AlignTrailing | Qt::AlignVCenter, infinity);
    }
    const double width = bar.width();
    const QRectF usedPart(bar.left(), bar.top(), shown_.used * width, bar.height());
    // QRectF::right() is left plus width, unlike QRect's, so the bin starts exactly where the used
    // part ends.
    const QRectF binPart(usedPart.right(), bar.top(), shown_.bin * width, bar.height());
    painter.fillRect(usedPart, spaceUsageGreen());
    painter.fillRect(binPart, spaceUsageRed());
}

}  // namespace tessel::design
