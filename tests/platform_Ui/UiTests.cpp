#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <thread>
#include <vector>

#include "Ui/QtApplication.h"
#include "Ui/QtWindowManager.h"
#include "Ui/URLOpener.h"

namespace platform::ui {
namespace {

TEST(URLOpenerTest, OnlyWebAddressesWithAHostAreOpened) {
    struct Case {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"https://support.lumora.example/help?lang=en", true},
        {"http://lumora.example/upgrade", true},
        {"HTTPS://LUMORA.EXAMPLE/", true},
        {"https://lumora.example:8443/x", true},
        {"https://", false},  // no host
        {"https:///etc/passwd", false},
        {"http:lumora.example", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://lumora.example/file", false},
        {"smb://server/share", false},
        {"/usr/bin/xterm", false},                     // a local path
        {"lumora.example/help", false},                // relative
        {"https://user:secret@evil.example/", false},  // credentials disguise the host
        {"https://lumora.example/a b", false},         // not a strict URL
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isOpenableWebURL(c.url), c.openable);
    }
}

TEST(WindowManagerTest, OneWindowPerIdentifierRaisedOnReopenAndRebuiltAfterClosing) {
    QtWindowManager windows;
    int built = 0;
    windows.registerWindow("settings", [&] {
        ++built;
        return new QWidget();
    });

    windows.openWindow("settings");
    QWidget* first = windows.window("settings");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());

    windows.openWindow("settings");
    EXPECT_EQ(built, 1);
    EXPECT_EQ(windows.window("settings"), first);

    windows.closeWindow("settings");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(windows.isWindowOpen("settings")) << "a closed window is gone";

    windows.openWindow("settings");
    EXPECT_EQ(built, 2);
    EXPECT_TRUE(windows.isWindowOpen("settings"));
    windows.closeWindow("settings");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(WindowManagerTest, AnUnknownIdentifierOpensNothing) {
    QtWindowManager windows;
    windows.openWindow("transferCenter");
    EXPECT_FALSE(windows.isWindowOpen("transferCenter"));
}

TEST(QtApplicationTest, WorkFromAnyThreadRunsOnTheMainThreadInOrder) {
    QtApplication app;
    std::vector<int> order;
    std::vector<bool> onMain;
    QEventLoop loop;
    constexpr int kCount = 50;
    std::thread poster([&] {
        for (int i = 0; i < kCount; ++i)
            app.async([&, i] {
                order.push_back(i);
                onMain.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
                if (i == kCount - 1) loop.quit();
            });
    });
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });  // a hang fails instead of blocking
    EXPECT_EQ(loop.exec(), 0);
    poster.join();
    ASSERT_EQ(order.size(), std::size_t(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_TRUE(onMain[i]);
    }
}

TEST(QtApplicationTest, WorkAskedForOnTheMainThreadRunsLater) {
    QtApplication app;
    bool ran = false;
    app.async([&] { ran = true; });
    EXPECT_FALSE(ran);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace platform::ui
