#pragma once
// The full-width row button of the menu panel: its title at the leading edge, 16 points of
// padding on both sides, a translucent blue under the pointer, the title in the secondary text
// colour while pressed, and 4-point rounded corners.

#include <QtWidgets/QAbstractButton>

namespace tessel::design {

class LeadingAlignedButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kHorizontalPadding = 16;
    static constexpr qreal kCornerRadius = 4;
    static constexpr qreal kHoverOpacity = 0.4;

    explicit LeadingAlignedButton(const QString& title = {}, QWidget* parent = nullptr,
                                  bool isHovered = false);

    bool isHovered() const { return isHovered_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void hoveredChanged(bool hovered);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovered(bool hovered);

    bool isHovered_;
};

}  // namespace tessel::design
