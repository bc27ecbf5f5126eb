/*
 * Passes the command line to the shared web-engine test runner and returns its result.
 */
#include "WebEngineTestMain.h"

int main(int argc, char** argv) {
    return tessel::testing::runWebEngineTests(argc, argv);
}
