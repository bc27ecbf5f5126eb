#include "TesselDesign/SpaceUsageCategoryView.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <algorithm>

namespace tessel::design {

namespace {
// The legend's captions are a notch smaller than the rows' text.
constexpr double kCaptionScale = 0.85;
}  // namespace

SpaceUsageCategoryView::SpaceUsageCategoryView(QString spaceUsed, QString label, QColor color,
                                               QWidget* parent)
    : QWidget(parent), spaceUsed_(std::move(spaceUsed)), label_(std::move(label)), color_(std::move(color)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString SpaceUsageCategoryView::labelText() const {
    const QByteArray key = label_.toUtf8();
    const QString text = QCoreApplication::translate("Localizable", key.constData());
    return text.isEmpty() ? label_ : text;
}

QFont SpaceUsageCategoryView::sizeFont() const {
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * kCaptionScale);
    caption.setWeight(QFont::Normal);
    return caption;
}

QFont SpaceUsageCategoryView::labelFont() const {
    QFont caption = sizeFont();
    caption.setWeight(QFont::Light);
    return caption;
}

namespace {
// Elision measures the drawn extent of the text, which can pass its advance by a pixel or two
// (a glyph's overhang in a light face); the wider of the two keeps a label that fits from being cut.
int textWidth(const QFontMetrics& metrics, const QString& text) {
    return std::max(metrics.horizontalAdvance(text), metrics.boundingRect(text).width()) + 2;
}
}  // namespace

QSize SpaceUsageCategoryView::sizeHint() const {
    const QFontMetrics sizeMetrics(sizeFont());
    const QFontMetrics labelMetrics(labelFont());
    const int textWidth = std::max(tessel::design::textWidth(sizeMetrics, spaceUsed_),
                                   tessel::design::textWidth(labelMetrics, labelText()));
    return {kSwatch + kSpacing + textWidth, sizeMetrics.height() + labelMetrics.height()};
}

void SpaceUsageCategoryView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFontMetrics sizeMetrics(sizeFont());
    // The swatch sits level with the first line of text.
    const int swatchTop = std::max(0, (sizeMetrics.height() - kSwatch) / 2);
    painter.fillRect(QRect(0, swatchTop, kSwatch, kSwatch), color_);

    const int textLeft = kSwatch + kSpacing;
    const int textWidth = width() - textLeft;
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(sizeFont());
    painter.drawText(QRect(textLeft, 0, textWidth, sizeMetrics.height()), Qt::AlignLeading | Qt::AlignVCenter,
                     sizeMetrics.elidedText(spaceUsed_, Qt::ElideRight, textWidth));
    painter.setFont(labelFont());
    const QFontMetrics labelMetrics(labelFont());
    painter.drawText(QRect(textLeft, sizeMetrics.height(), textWidth, labelMetrics.height()),
                     Qt::AlignLeading | Qt::AlignVCenter,
                     labelMetrics.elidedText(labelText(), Qt::ElideRight, textWidth));
}

}  // namespace tessel::design
