#include <cstdlib>
#include <string>

#include "CleartextServer.h"
#include "WebEngineTestMain.h"

int main(int argc, char** argv) {
    // Every host but this computer's own goes through the cleartext server as a proxy, so a
    // cleartext page of any host that the window fetched shows in its log.
    CleartextServer::shared().start();
    const std::string flags = "--disable-gpu --disable-dev-shm-usage --proxy-server=http://127.0.0.1:" +
                              std::to_string(CleartextServer::shared().port());
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    return tessel::testing::runWebEngineTests(argc, argv);
}
