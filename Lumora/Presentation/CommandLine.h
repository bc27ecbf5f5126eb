#pragma once
// The program's command line, read before anything else happens: --help and --version are
// answered at once (no display needed, and a running instance never hears of it); the window
// system's own options (-platform, -display, -session, -style, ...) are left to Qt, which reads
// them later; anything else is refused with the usage line rather than silently ignored.

#include <string>

namespace tessel {

struct CommandLine {
    enum class Action { run, help, version, refuse };

    Action action = Action::run;
    std::string problem;  // for `refuse`: what is wrong, in words for the user

    // The first of --help, --version or a wrong argument decides.
    static CommandLine parse(int argc, const char* const* argv);

    static std::string usageLine();
    static std::string helpText();
};

}  // namespace tessel
