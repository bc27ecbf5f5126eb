/*
 * Hands a fatal condition to the installed handler or, with none, prints it and aborts; either way
 * fatalError does not return.
 */
#include "TesselDAO/FatalError.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessel::dao {

namespace {
std::mutex handlerMutex;
FatalErrorHandler& handler() {
    static FatalErrorHandler h;
    return h;
}
}  // namespace

void fatalError(const std::string& message) {
    FatalErrorHandler h;
    {
        std::lock_guard lock(handlerMutex);
        // Copied out so the handler runs unlocked and may itself replace the handler without
        // deadlocking.
        h = handler();
    }
    if (!h) {
        std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
        std::fflush(stderr);
        std::abort();
    }
    h(message);
    // Stops the caller even when the handler returns.
    throw FatalErrorStop(message);
}

void setFatalErrorHandlerForTesting(FatalErrorHandler h) {
    std::lock_guard lock(handlerMutex);
    handler() = std::move(h);
}

}  // namespace tessel::dao
