#include "Foundation/Fatal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::foundation {

namespace {
std::mutex& handlerLock() {
    static std::mutex lock;
    return lock;
}
FatalErrorHandler& handler() {
    static FatalErrorHandler installed;
    return installed;
}
}  // namespace

void setFatalErrorHandlerForTesting(FatalErrorHandler newHandler) {
    std::lock_guard guard(handlerLock());
    handler() = std::move(newHandler);
}

void fatalError(std::string_view message) {
    FatalErrorHandler current;
    {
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
