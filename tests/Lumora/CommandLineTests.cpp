// The program's command line: --help and --version answer on standard output with no display and
// no session, and never reach a running instance; Qt's own options pass; anything else is an
// error with the usage line.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "ChildProcess.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Ipc/ApplicationInstance.h"
#include "Presentation/CommandLine.h"

namespace tessel {
namespace {

using Action = CommandLine::Action;

// Puts a program name in front, since parse takes its arguments as main does, with the first one
// being the program. The list is taken by value, so the table row keeps its own arguments.
CommandLine parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "lumora");
    return CommandLine::parse(static_cast<int>(arguments.size()), arguments.data());
}

TEST(CommandLine, HelpAndVersionAnswerQtOptionsPassAndAnythingElseIsRefused) {
    struct Case {
        const char* name;
        std::vector<const char*> arguments;
        Action action;
    };
    // Arguments are judged from left to right and the first decisive one settles the action:
    // --version before --help gives version, and --bogus before --help is refused. A Qt option
    // that takes a value consumes the next argument whatever it looks like, so --help after
    // -qwindowtitle is a title and the program runs.
    const Case cases[] = {
        {"nothing", {}, Action::run},
        {"--help", {"--help"}, Action::help},
        {"-h", {"-h"}, Action::help},
        {"--version", {"--version"}, Action::version},
        {"the first answer wins", {"--version", "--help"}, Action::version},
        {"help after a Qt option", {"-platform", "offscreen", "--help"}, Action::help},
        {"a Qt option with its value", {"-platform", "offscreen"}, Action::run},
        {"a Qt option with two dashes", {"--platform", "xcb", "--reverse"}, Action::run},
        {"a restored session", {"-session", "10d2a7e5b2000170906012500000025430015"}, Action::run},
        {"a style with an equals sign", {"-style=Fusion"}, Action::run},
        {"a value that looks like our option is the Qt option's value",
         {"-qwindowtitle", "--help"},
         Action::run},
        {"an unknown option", {"--bogus"}, Action::refuse},
        {"an unknown option before --help", {"--bogus", "--help"}, Action::refuse},
        {"a short unknown option", {"-x"}, Action::refuse},
        {"a word", {"sync"}, Action::refuse},
        {"a Qt option without its value", {"-platform"}, Action::refuse},
        {"an equals sign where Qt takes none", {"-platform=xcb"}, Action::refuse},
        {"an empty value", {"-style="}, Action::refuse},
        {"a lone dash", {"-"}, Action::refuse},
        {"the end of options", {"--"}, Action::refuse},
        {"--version with a value", {"--version=2"}, Action::refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = parse(c.arguments);
        EXPECT_EQ(line.action, c.action);
        // A problem text is present exactly when the line is refused.
        EXPECT_EQ(line.problem.empty(), c.action != Action::refuse);
    }
}

// The program itself, with an empty environment: no display, no session bus.
struct Run {
    int status;
    std::string output;
};
// Runs the real program and collects its standard output and exit status. Without a second
// argument the child gets no environment variables at all.
Run runLumora(const std::vector<std::string>& arguments, std::vector<std::string> environment = {}) {
    testing::ChildOptions options;
    options.environment = std::move(environment);
    testing::ChildProcess child(TESSEL_LUMORA_PROGRAM, arguments, options);
    Run run;
    // Output is read before the wait: a child that fills its pipe would block until somebody
    // reads, and waiting first could then hang.
    run.output = child.readAll(std::chrono::seconds(60));
    run.status = child.wait();
    return run;
}

TEST(CommandLine, TheProgramAnswersWithoutADisplayOrASession) {
    const auto help = runLumora({"--help"});
    EXPECT_EQ(help.status, 0);
    // Only the beginning is fixed, so the help may go on after the usage line; the next check
    // requires that it mentions --version.
    EXPECT_TRUE(help.output.starts_with(CommandLine::usageLine() + "\n")) << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos);

    const auto version = runLumora({"--version"});
    EXPECT_EQ(version.status, 0);
    // The version macro is a string literal joined with its neighbours at compile time. The exact
    // comparison also rules out any further output.
    EXPECT_EQ(version.output, "lumora " LUMORA_VERSION "\n");

    // Refused on standard error, with nothing on standard output.
    const auto refused = runLumora({"--bogus"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.output, "");
}

TEST(CommandLine, ARefusalSaysWhatIsWrongAndHowToCallTheProgram) {
    testing::ChildOptions options;
    options.environment = std::vector<std::string>{};
    // Merging the streams brings the refusal, which goes to standard error, into what readAll
    // returns. The previous test leaves them apart to show that standard output stays empty.
    options.mergeStandardError = true;
    testing::ChildProcess child(TESSEL_LUMORA_PROGRAM, {"--bogus"}, options);
    const auto said = child.readAll(std::chrono::seconds(60));
    EXPECT_EQ(child.wait(), 2);
    EXPECT_EQ(said, "lumora: unknown option '--bogus'\n" + CommandLine::usageLine() + "\n");
}

TEST(CommandLine, HelpAndVersionNeverReachARunningInstance) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus) GTEST_SKIP() << "no session bus (run through scripts/test)";
    // This process stands for the running application: it owns the application's name.
    const auto name =
        resolveAppEnvironment(AppEnvironmentType::production, AppTarget::lumora)->appIdentifier();
    auto running = platform::ipc::ApplicationInstance::claim(name);
    // Without owning the name this process would not receive the requests, so the test cannot go
    // on.
    ASSERT_TRUE(running.instance) << "another process owns " << name;
    // Atomic, so the callback may run on a different thread from the one that reads the count.
    std::atomic<int> shown{0};
    running.instance->onShowRequested([&] { ++shown; });

    // Only the bus address is passed on: the child can reach the session where this process owns
    // the name, but still has no display.
    const std::vector<std::string> session{std::string("DBUS_SESSION_BUS_ADDRESS=") + bus};
    for (const char* argument : {"--help", "--version", "--bogus"}) {
        SCOPED_TRACE(argument);
        // The result is ignored here, as output and status are covered above; only the effect on
        // the running instance counts.
        runLumora({argument}, session);
        // A show request is answered before the asking process goes on, so it would be counted.
        EXPECT_EQ(shown.load(), 0);
    }
}

}  // namespace
}  // namespace tessel
