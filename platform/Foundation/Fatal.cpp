#include "Foundation/Fatal.h"

#include <cstdio>
#include <cstdlib>

namespace platform::foundation {

void fatalError(std::string_view message) {
    std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform::foundation
