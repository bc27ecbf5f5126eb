// One sign-in sheet per domain: a second start raises the running sheet, when it runs as the
// session's user; another user's start is refused and raises nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "FileProvider/ActionSheetInstance.h"

namespace platform::fileprovider {
namespace {

TEST(ActionSheetInstance, OnlyAStartOfThisSessionsUserRaisesTheSheet) {
    struct Case {
        const char* name;
        const char* suffix;
        std::optional<uid_t> callerUid;  // what the bus says of the second start
        int raised;
    };
    const Case cases[] = {
        {"same user", "same", ::getuid(), 1},
        {"another user", "other", ::getuid() + 1, 0},
        {"a user the bus cannot tell", "unknown", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string domain = "com.veltiq.tessel.test.p" + std::to_string(::getpid()) + "." + c.suffix;
        std::atomic<int> raised{0};
        auto sheet = ActionSheetInstance::claim(
            domain, [&] { ++raised; }, [&c](const std::string&) { return c.callerUid; });
        ASSERT_TRUE(sheet);
        // The second start gives up either way; the running sheet handled the call before answering.
        EXPECT_FALSE(ActionSheetInstance::claim(domain, [] {}));
        EXPECT_EQ(raised.load(), c.raised);
    }
}

}  // namespace
}  // namespace platform::fileprovider
