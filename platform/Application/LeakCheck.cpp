#include "Application/LeakCheck.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSEL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSEL_LEAK_CHECK 1
#endif
#endif

#if defined(TESSEL_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>

// What libraries we do not own keep on purpose, in every program of a sanitizer build (a program
// that does not load one never matches it). The web engine's browser process keeps objects alive
// until exit by design. Fontconfig's cache refers to its blocks by offsets, which no leak checker
// can follow: they look unreachable while Qt holds them, until Qt frees them as it shuts down.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
#endif

namespace platform::application {

void checkLeaksNow() {
#if defined(TESSEL_LEAK_CHECK)
    __lsan_do_leak_check();
#endif
}

}  // namespace platform::application
