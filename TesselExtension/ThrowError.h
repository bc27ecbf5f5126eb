#pragma once
// Throws an error object received through a callback with its dynamic type, so the shared
// predicates (which tell a cancellation or an HTTP answer by its type) still classify it.

#include "Foundation/Error.h"

namespace tessel {

[[noreturn]] void throwError(const platform::foundation::Error& error);

}  // namespace tessel
