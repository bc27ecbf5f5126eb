#pragma once
// The modes of what the host creates in the replica: what the user's own programs would create
// there, so a downloaded file reads like one the user saved (0666 less the umask, not private to
// the host). The mask is read once per process: umask() can only be read by setting it, which
// would change it for every thread in between.

#include <sys/types.h>

namespace platform::fileprovider {

// The process's file mode creation mask, read at the first call and kept.
mode_t processUmask();

// The mode a new file gets from a program that asks for the usual 0666.
mode_t newFileMode();

}  // namespace platform::fileprovider
