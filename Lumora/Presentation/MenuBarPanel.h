#pragma once
// The menu window: a frameless popup holding the menu content, opened at the tray icon (or at
// the pointer where the tray keeps the icon's place to itself) and closed by a click elsewhere
// or by any row's action. The application state's presentation flag follows it.

#include <QtWidgets/QFrame>

#include "Presentation/AppState.h"
#include "Presentation/TesselMenuBarContentView.h"

namespace tessel {

class MenuBarPanel : public QFrame {
    Q_OBJECT
public:
    explicit MenuBarPanel(AppState& appState, QWidget* parent = nullptr);

    TesselMenuBarContentView& content() { return *content_; }

    // Opens the panel beside `anchor`, kept inside the screen that holds it; a second call
    // while it is open closes it, as a second click on the icon does.
    void toggle(QPoint anchor);
    // Where the panel goes for `anchor` on a screen whose free area is `screen`: below and to the
    // right of the anchor, moved up or left as far as needed to stay whole on the screen.
    static QPoint placement(QPoint anchor, QSize panel, QRect screen);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    AppState& appState_;
    TesselMenuBarContentView* content_;
};

}  // namespace tessel
