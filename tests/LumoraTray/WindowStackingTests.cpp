// The windows' stacking order on a real X server without a window manager, read from outside the
// application: the window or the menu panel the user opens comes on top, and the others keep
// their order. The windows stand in for the onboarding, transfer and settings windows with the
// same show hooks into the task-bar policy.

#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <algorithm>
#include <filesystem>

#include "Managers/DockIconVisibility.h"
#include "MenuTestSupport.h"
#include "Presentation/AppearHooks.h"
#include "Presentation/MenuBarPanel.h"
#include "Ui/QtWindowManager.h"
#include "XDisplay.h"

namespace tessel::testing {
namespace {

class WindowStackingTest : public MenuFixture {
protected:
    void SetUp() override {
        MenuFixture::SetUp();
        ServiceRegistry::shared().install<WindowManagerKey>(windows);
        auto dock = ServiceRegistry::shared().get<DockIconVisibility>();
        struct Scene {
            const char* identifier;
            void (DockIconVisibility::*show)(bool);
            QPoint at;
            QColor colour;
        };
        const Scene scenes[] = {
            {"onboarding", &DockIconVisibility::showOnboarding, {20, 20}, QColor(0xC8, 0xE6, 0xC9)},
            {"transferCenter", &DockIconVisibility::showTransferCenter, {140, 90}, QColor(0xBB, 0xDE, 0xFB)},
            {"settings", &DockIconVisibility::showSettings, {260, 160}, QColor(0xFF, 0xE0, 0xB2)},
        };
        for (const auto& scene : scenes) {
            windows->registerWindow(scene.identifier, [scene, dock] {
                auto* window = new QLabel(QString::fromUtf8(scene.identifier));
                window->setAlignment(Qt::AlignCenter);
                window->setAutoFillBackground(true);
                QPalette palette = window->palette();
                palette.setColor(QPalette::Window, scene.colour);
                window->setPalette(palette);
                window->setWindowTitle(QString::fromUtf8(scene.identifier));
                window->setGeometry(QRect(scene.at, QSize(360, 240)));
                new AppearHooks(window,
                                [dock, show = scene.show](bool shown) { (dock.get()->*show)(shown); });
                return window;
            });
        }
    }
    void TearDown() override {
        for (const char* identifier : {"onboarding", "transferCenter", "settings"})
            delete windows->window(identifier);
        settle();
        MenuFixture::TearDown();
    }

    // Runs what the main queue holds (the task-bar policy's work included), then waits until the
    // X server has carried out every request of the application.
    static void settle() {
        for (int turn = 0; turn < 3; ++turn) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        QGuiApplication::sync();
    }

    // The application's windows on show, bottom to top, by their titles ("panel" for the menu).
    std::vector<std::string> stacking(const QWidget* panel = nullptr) {
        settle();
        std::vector<std::string> order;
        for (const auto& shown : display.windows()) {
            if (panel && shown.id == panel->winId()) {
                order.push_back("panel");
                continue;
            }
            for (const char* identifier : {"onboarding", "transferCenter", "settings"}) {
                QWidget* window = windows->window(identifier);
                if (window && window->isVisible() && shown.id == window->winId()) order.push_back(identifier);
            }
        }
        return order;
    }

    // The whole screen, to be looked at.
    void screenshot(const std::string& name) {
        std::filesystem::create_directories(TESSEL_SCREENSHOT_DIR);
        const auto file = std::filesystem::path(TESSEL_SCREENSHOT_DIR) / (name + ".png");
        EXPECT_TRUE(display.grabScreen().copy(0, 0, 720, 520).save(QString::fromStdString(file.string())));
    }

    std::shared_ptr<platform::ui::QtWindowManager> windows =
        std::make_shared<platform::ui::QtWindowManager>();
    XDisplay display;
};

TEST_F(WindowStackingTest, TheWindowJustOpenedComesOnTopAndTheOthersKeepTheirOrder) {
    using Order = std::vector<std::string>;
    struct Step {
        const char* open;
        Order expected;
    };
    const Step steps[] = {
        {"onboarding", {"onboarding"}},
        {"transferCenter", {"onboarding", "transferCenter"}},
        {"settings", {"onboarding", "transferCenter", "settings"}},
        // Opening an open window brings it forward.
        {"onboarding", {"transferCenter", "settings", "onboarding"}},
        {"transferCenter", {"settings", "onboarding", "transferCenter"}},
        {"settings", {"onboarding", "transferCenter", "settings"}},
        {"transferCenter", {"onboarding", "settings", "transferCenter"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string("opening ") + step.open);
        windows->openWindow(step.open);
        EXPECT_EQ(stacking(), step.expected);
    }
    screenshot("transfer-window-opened-last");
}

TEST_F(WindowStackingTest, TheMenuPanelOpensAboveTheOpenWindowsAndLeavesTheirOrder) {
    auth->loggedIn = true;
    AppState appState;
    MenuBarPanel panel(appState);
    for (const char* identifier : {"settings", "onboarding", "transferCenter"})
        windows->openWindow(identifier);
    const std::vector<std::string> windowsOrder{"settings", "onboarding", "transferCenter"};
    ASSERT_EQ(stacking(), windowsOrder);

    for (int opening = 0; opening < 3; ++opening) {
        SCOPED_TRACE("opening " + std::to_string(opening + 1));
        panel.toggle(QPoint(40, 40));
        ASSERT_TRUE(panel.isVisible());
        auto withPanel = windowsOrder;
        withPanel.push_back("panel");
        EXPECT_EQ(stacking(&panel), withPanel);
        if (opening == 2) screenshot("panel-over-open-windows");
        panel.toggle(QPoint(40, 40));
        ASSERT_FALSE(panel.isVisible());
        EXPECT_EQ(stacking(), windowsOrder);
    }
    drain();
}

}  // namespace
}  // namespace tessel::testing
