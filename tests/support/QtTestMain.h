#pragma once
// The main of the suites that need a Qt application: widgets draw offscreen with a pinned font,
// locale and scale, so screenshots are the same on every machine.

#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtGui/QFont>
#include <QtWidgets/QApplication>
#include <cstdlib>

#include "Application/LeakCheck.h"

namespace tessel::testing {

inline int runQtTests(int argc, char** argv) {
    // Test discovery runs the binary at build time, outside scripts/test.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_SCALE_FACTOR", "1", 1);
    setenv("TZ", "UTC", 1);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    const int status = RUN_ALL_TESTS();
    platform::application::checkLeaksNow();
    return status;
}

}  // namespace tessel::testing
