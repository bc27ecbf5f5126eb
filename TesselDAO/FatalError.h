#pragma once
// The store stops the process on a condition it cannot run without (no model, no store) through
// the process-wide fatal error, so tests observe it with the same handler as the rest.

#include "Foundation/Fatal.h"

namespace tessel::dao {

using platform::foundation::fatalError;
using platform::foundation::FatalErrorHandler;
using platform::foundation::FatalErrorStop;
using platform::foundation::setFatalErrorHandlerForTesting;

}  // namespace tessel::dao
