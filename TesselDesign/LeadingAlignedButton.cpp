/*
 * Paints and sizes a flat text button, leaving press and click handling to QAbstractButton. Enter
 * and leave events pass through setHovered, which stores the flag, schedules a repaint and tells
 * listeners; paintEvent combines that flag with the pressed and enabled states.
 */
#include "TesselDesign/LeadingAlignedButton.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tessel::design {

LeadingAlignedButton::LeadingAlignedButton(const QString& title, QWidget* parent, bool isHovered)
    : QAbstractButton(parent), isHovered_(isHovered) {
    setText(title);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize LeadingAlignedButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // A title 60 wide asks for 92 by 24.
    return {metrics.horizontalAdvance(text()) + 2 * kHorizontalPadding, 24};
}

QSize LeadingAlignedButton::minimumSizeHint() const {
    // The title is left out, so a layout may shrink the button to 32 wide; paintEvent shortens the
    // text to fit.
    return {2 * kHorizontalPadding, 24};
}

void LeadingAlignedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    if (isHovered_) {
        QColor blue(0x00, 0x7A, 0xFF);
        blue.setAlphaF(kHoverOpacity);
        painter.fillPath(shape, blue);
    }
    const QPalette& colors = palette();
    QColor textColor = colors.color(QPalette::WindowText);
    if (isDown()) textColor = colors.color(QPalette::PlaceholderText);
    // Tested last so that the disabled colour wins over the pressed one.
    if (!isEnabled()) textColor = colors.color(QPalette::Disabled, QPalette::WindowText);
    painter.setPen(textColor);
    const QRect textArea = rect().adjusted(kHorizontalPadding, 0, -kHorizontalPadding, 0);
    painter.drawText(textArea, Qt::AlignLeading | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textArea.width()));
}

void LeadingAlignedButton::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void LeadingAlignedButton::leaveEvent(QEvent* event) {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void LeadingAlignedButton::setHovered(bool hovered) {
    // A repeated state stops here, so hoveredChanged reports real changes only. A button built as
    // hovered therefore emits nothing on its first enter.
    if (isHovered_ == hovered) return;
    isHovered_ = hovered;
    update();
    emit hoveredChanged(hovered);
}

}  // namespace tessel::design
