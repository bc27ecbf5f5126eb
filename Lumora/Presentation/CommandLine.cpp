/*
 * Sorts the arguments into run, help, version or refuse by checking them against a table of Qt's
 * options, and leaves argv as it was. The scan goes from left to right and returns at the first
 * argument that decides.
 */
#include "Presentation/CommandLine.h"

#include <string_view>

namespace tessel {

namespace {

// Names are stored with one dash, the form parse() reduces arguments to. `takesValue` means that
// the value may follow as the next argument.
struct QtOption {
    std::string_view name;
    bool takesValue;
    bool takesEqualsValue;  // also written "-name=value"
};

// What QGuiApplication and QApplication read from the command line (and the session manager
// passes back on a restored session); Qt takes each with one dash or two.
constexpr QtOption kQtOptions[] = {
    {"-platform", true, false},
    {"-platformpluginpath", true, false},
    {"-platformtheme", true, false},
    {"-plugin", true, false},
    {"-qwindowgeometry", true, false},
    {"-qwindowicon", true, false},
    {"-qwindowtitle", true, false},
    {"-session", true, false},
    {"-display", true, false},
    {"-geometry", true, false},
    {"-style", true, true},
    {"-stylesheet", true, true},
    {"-qmljsdebugger", false, true},
    {"-reverse", false, false},
    {"-widgetcount", false, false},
    {"-nograb", false, false},
    {"-dograb", false, false},
    {"-sync", false, false},
};

}  // namespace

CommandLine CommandLine::parse(int argc, const char* const* argv) {
    auto refuse = [](std::string problem) { return CommandLine{Action::refuse, std::move(problem)}; };
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") return {Action::help, {}};
        if (argument == "--version") return {Action::version, {}};
        // A lone "-" or "--" is refused like a bare word, since neither names an option.
        if (!argument.starts_with("-") || argument == "-" || argument == "--")
            return refuse("unexpected argument '" + std::string(argument) + "'");

        // Two dashes become one: "--style=fusion" turns into "-style=fusion", which is then split
        // into the name "-style" and the value "fusion".
        std::string_view name = argument.starts_with("--") ? argument.substr(1) : argument;
        std::string_view value;
        bool hasEquals = false;
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasEquals = true;
        }
        const QtOption* option = nullptr;
        for (const auto& known : kQtOptions)
            if (known.name == name) option = &known;
        // "-platform=xcb" is refused here although the name is known, because that option takes
        // its value only as the next argument.
        if (!option || (hasEquals && !option->takesEqualsValue))
            return refuse("unknown option '" + std::string(argument) + "'");
        // "-style=" ends here. A plain "-qmljsdebugger" passes, as it has no equals sign and does
        // not take the next argument.
        if (hasEquals && value.empty()) return refuse("option '" + std::string(name) + "' needs a value");
        if (option->takesValue && !hasEquals) {
            if (i + 1 >= argc) return refuse("option '" + std::string(argument) + "' needs a value");
            // The value is skipped without being looked at, so in "-title-like" pairs such as
            // "-qwindowtitle --help" the second word is a title and no help is shown.
            ++i;
        }
    }
    // The default result: run, with no problem text. An empty command line ends here too.
    return {};
}

// Also the first line of helpText(), so a change here shows in both.
std::string CommandLine::usageLine() {
    return "Usage: lumora [--help] [--version] [Qt options]";
}

std::string CommandLine::helpText() {
    return usageLine() +
           "\n"
           "Keeps your cloud space in sync with a folder on this computer and shows how the sync goes\n"
           "in the tray. Starting it while it runs brings the running one forward.\n"
           "\n"
           "  -h, --help     show this help and exit\n"
           "      --version  show the version and exit\n"
           "\n"
           "The window system's options of Qt (-platform, -display, -session, -style, ...) are\n"
           "passed on to Qt.\n";
}

}  // namespace tessel
