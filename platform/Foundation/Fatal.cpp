/*
 * Ends the process with a message on stderr, unless a handler is installed: then the handler gets
 * the message and FatalErrorStop is thrown, so control never returns to the caller.
 */
#include "Foundation/Fatal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::foundation {

namespace {
// Never destroyed: a worker thread may stop the process while static destructors run.
std::mutex& handlerLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Read or replace it only while holding handlerLock().
FatalErrorHandler& handler() {
    static auto* installed = new FatalErrorHandler;
    return *installed;
}
}  // namespace

void setFatalErrorHandlerForTesting(FatalErrorHandler newHandler) {
    std::lock_guard guard(handlerLock());
    handler() = std::move(newHandler);
}

void fatalError(std::string_view message) {
    FatalErrorHandler current;
    {
        // Copy under the lock but call after releasing it, or a handler that installs another
        // would deadlock.
        std::lock_guard guard(handlerLock());
        current = handler();
    }
    std::string text(message);
    if (current) {
        current(text);
        throw FatalErrorStop(text);
    }
    std::fprintf(stderr, "Fatal error: %s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform::foundation
