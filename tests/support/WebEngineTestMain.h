#pragma once
// The main of the suites that load web pages in Qt WebEngine: offscreen like every widget suite,
// software rendering, and Chromium's sandbox off when the tests run as root (it refuses to start
// otherwise; the pages loaded are the local fake service's own).

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <cstdlib>

#include "QtTestMain.h"

namespace tessel::testing {

inline int runWebEngineTests(int argc, char** argv) {
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage", 0);
    setenv("QT_QUICK_BACKEND", "software", 0);
    // WebEngine shares its rendering context with the widgets; it must be asked before the
    // application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return runQtTests(argc, argv);
}

}  // namespace tessel::testing
