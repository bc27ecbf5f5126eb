#pragma once

namespace platform::sqlite {

// Sets the SQLite library's process-wide options; call before opening a connection. Once per
// process: later calls, and calls after something else started the library, change nothing.
//
// The library counts every allocation under one process-wide lock for statistics nothing here
// reads; with several threads each using a connection of its own, they queued on that lock for
// every row read or written. It is turned off.
void prepareLibrary();

}  // namespace platform::sqlite
