#include "Presentation/MenuBarPanel.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

namespace tessel {

MenuBarPanel::MenuBarPanel(AppState& appState, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint),
      appState_(appState),
      content_(new TesselMenuBarContentView(appState, this)) {
    setObjectName(QStringLiteral("MenuBarPanel"));
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Plain);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content_);
    connect(content_, &TesselMenuBarContentView::actionTriggered, this, &QWidget::hide);
}

QPoint MenuBarPanel::placement(QPoint anchor, QSize panel, QRect screen) {
    QPoint origin = anchor;
    // Near the bottom edge (a panel at the bottom of the screen), open upwards from the anchor.
    if (origin.y() + panel.height() > screen.bottom() + 1) origin.setY(anchor.y() - panel.height());
    origin.setX(
        std::clamp(origin.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - panel.width())));
    origin.setY(
        std::clamp(origin.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - panel.height())));
    return origin;
}

void MenuBarPanel::toggle(QPoint anchor) {
    if (isVisible()) {
        hide();
        return;
    }
    adjustSize();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(anchor, size());
    move(placement(anchor, size(), area));
    show();
    // A window shown again keeps its old place in the stacking order, under any window raised
    // since it closed: the panel the user opens comes on top.
    raise();
    activateWindow();
}

void MenuBarPanel::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    appState_.setIsMenuPresented(true);
    // Opening the menu re-applies the task-bar policy: with no ordinary window open the
    // application goes back to being tray-only.
    ServiceRegistry::shared().get<DockIconVisibility>()->refresh();
}

void MenuBarPanel::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    appState_.setIsMenuPresented(false);
}

}  // namespace tessel
