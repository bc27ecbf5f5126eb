#pragma once
// Leak checking of the programs that run a Qt application, in sanitizer builds.
//
// LeakSanitizer checks at exit, after Qt has shut down, and Qt's shut-down unloads libraries: the
// GL driver the shared rendering context loaded (Mesa's, under X) goes with the display
// connection. Whatever such a library still held through its own globals then looks unreachable,
// and its allocation stack ends in a module that is gone, so no suppression can name it: the
// verdict would hang on which driver the machine has and on the unwinder's luck. These programs
// check once their event loop has ended, while every library is still loaded: what a library
// keeps until exit is reachable then, and memory of ours that nothing refers to any longer is
// reported as before.

namespace platform::application {

// Sanitizer builds: checks for leaks now (a leak ends the process with LeakSanitizer's report),
// and not again at exit. Elsewhere: nothing.
void checkLeaksNow();

}  // namespace platform::application
