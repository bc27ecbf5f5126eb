// The fake's command line: help answers on standard output and succeeds, a wrong argument is
// refused with the usage on standard error, before anything is served.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FakeService.h"

namespace tessel::test {
namespace {

TEST(FakeCommandLine, HelpSucceedsAndAWrongArgumentIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        bool usageOnOutput;
    };
    const Case cases[] = {
        {"--help", {"--help"}, 0, true},
        {"-h", {"-h"}, 0, true},
        {"help after other options", {"--port", "0", "--help"}, 0, true},
        {"an unknown argument", {"--bogus"}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ChildOptions options;
        options.standardErrorFile = "/dev/null";
        testing::ChildProcess child(FakeService::executable(), c.arguments, options);
        const auto first = child.readLine(std::chrono::seconds(30));
        EXPECT_EQ(child.wait(), c.status);
        EXPECT_EQ(first.value_or("").starts_with("usage: tessel-fake-service"), c.usageOnOutput)
            << first.value_or("(no output)");
    }
}

}  // namespace
}  // namespace tessel::test
