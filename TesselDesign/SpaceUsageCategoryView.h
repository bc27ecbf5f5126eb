#pragma once
// One legend entry: a 10-point swatch, then the size over the translated label, each on one line.

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

namespace tessel::design {

class SpaceUsageCategoryView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSwatch = 10;
    static constexpr int kSpacing = 4;

    SpaceUsageCategoryView(QString spaceUsed, QString label, QColor color, QWidget* parent = nullptr);

    const QString& spaceUsed() const { return spaceUsed_; }
    const QString& label() const { return label_; }
    // The label as shown: its translation, or the key itself.
    QString labelText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont sizeFont() const;
    QFont labelFont() const;

    QString spaceUsed_;
    QString label_;
    QColor color_;
};

}  // namespace tessel::design
