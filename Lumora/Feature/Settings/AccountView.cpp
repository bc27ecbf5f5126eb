/*
 * Lays out the account card and ties its labels to the view model. The card's appearing starts a
 * load and its disappearing cancels it; the results come back as change signals that set the label
 * texts. The view itself keeps no copy of the account data.
 */
#include "Feature/Settings/AccountView.h"

#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "Presentation/AppearHooks.h"
#include "Presentation/Translations.h"

namespace tessel {

namespace {

// The card: translucent gray with a slightly darker one-point border drawn inside its edge.
class AccountCard final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The fill goes first so that the border is drawn over it and stays visible as a darker line.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill(Qt::gray), border(Qt::gray);
        fill.setAlphaF(0.2);
        border.setAlphaF(0.4);
        // A pen of width 1 is centred on its path, so the path is moved in by half: on a card 100
        // wide it runs from 0.5 to 99.5 and the border covers 0 to 1 and 99 to 100. Without this,
        // half the border would be clipped.
        const QRectF inside = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(inside, AccountView::kCornerRadius, AccountView::kCornerRadius);
        painter.fillPath(shape, fill);
        painter.setPen(QPen(border, 1));
        painter.drawPath(shape);
    }
};

QLabel* centredLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    // Lets the user select and copy the name and address with the mouse.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

AccountView::AccountView(QWidget* parent) : QWidget(parent), viewModel_(new AccountViewModel(this)) {
    auto* heading = new QLabel(localizedString("Connection information"), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setAlignment(Qt::AlignCenter);

    auto* card = new AccountCard(this);
    // The text is whatever the view model holds now, which is empty until the first load delivers.
    userName_ = centredLabel(viewModel_->userName(), card);
    userName_->setObjectName("userName");
    email_ = centredLabel(viewModel_->email(), card);
    email_->setObjectName("email");
    unlinkDevice_ = new UnlinkDeviceButton(*viewModel_, card);
    auto* content = new QVBoxLayout(card);
    content->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    content->setSpacing(kCardSpacing);
    content->addWidget(centredLabel(localizedString("You are currently logged as :"), card));
    content->addWidget(userName_);
    content->addWidget(email_);
    // The alignment keeps the button at its own width; without it the layout could stretch it
    // across the card.
    content->addWidget(unlinkDevice_, 0, Qt::AlignHCenter);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kCardMargin, kHeadingTopPadding, kCardMargin, kCardMargin);
    column->addWidget(heading);
    column->addWidget(card);
    // Takes up the spare height, so the heading and card stay at the top of the tab.
    column->addStretch(1);

    // Connected before the hooks below are installed, so no result of a load they start can be
    // missed.
    connect(viewModel_, &AccountViewModel::userNameChanged, userName_, &QLabel::setText);
    connect(viewModel_, &AccountViewModel::emailChanged, email_, &QLabel::setText);
    // The view model may be destroyed before the card's hooks are.
    QPointer<AccountViewModel> model(viewModel_);
    // Hiding the card cancels the load, and showing it again starts a new one, so the lines are
    // read afresh on each visit.
    new AppearHooks(card, [model](bool shown) {
        if (!model) return;
        if (shown)
            model->load();
        else
            model->cancelLoad();
    });
}

}  // namespace tessel
