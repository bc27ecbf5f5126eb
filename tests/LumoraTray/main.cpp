/*
 * Hands the arguments to the Qt test runner and exits with its result.
 */
#include "QtTestMain.h"

int main(int argc, char** argv) {
    return tessel::testing::runQtTests(argc, argv);
}
