// Signing in without a browser against the local fake: the token lands in the keychain, the
// domain is registered and its host started; a refused or unreachable sign-in leaves nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "Environments/ResolveAppEnvironment.h"
#include "HostEndToEnd.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::HostEndToEnd;

// Runs the sign-in through a whole session and judges it from outside: exit status, printed
// output, session state, folders and the requests the fake recorded. The success case waits for
// the domain's bus name before it looks at the folder, since that name shows that the host is up.
// The failure table prepares each session before signing in and expects the same empty outcome
// whatever the reason. Requests are matched by the end of their path, so a base path in front
// makes no difference.
bool requested(test::FakeService& fake, const std::string& method, const std::string& pathEnd) {
    for (const auto& entry : fake.requests())
        if (entry.value("method", "") == method && entry.value("path", "").ends_with(pathEnd)) return true;
    return false;
}

TEST(DevSignIn, SignsInAndTheDomainsHostServesTheFolderItPrints) {
    HostEndToEnd session;
    const auto edition = processAppEnvironment();
    auto result = session.signIn();
    // The checks below need the printed domain and folder, so a failed sign-in ends the test here.
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.domain, edition->fileProviderDomainIdentifier()) << result.output << result.errors;
    EXPECT_EQ(result.folder,
              session.home() / "CloudStorage" / (edition->appName() + "-" + test::FakeService::kEmail));

    ASSERT_TRUE(session.waitForBusName(result.domain)) << result.errors << session.busErrors();
    EXPECT_TRUE(fs::is_directory(result.folder));
    auto state = session.session();
    EXPECT_TRUE(state.signedIn);
    EXPECT_TRUE(state.domainRegistered);
    // The code went through the token endpoint and the token was checked with the service.
    EXPECT_TRUE(requested(session.fake(), "POST", "/oauth/token"));
    EXPECT_TRUE(requested(session.fake(), "GET", "/authentication/validate"));
}

TEST(DevSignIn, AFailedSignInSaysWhyAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::string password;
        std::function<void(HostEndToEnd&)> prepare;
        std::string reason;
    };
    const Case cases[] = {
        {"wrong password", "not-the-password", [](HostEndToEnd&) {}, "Wrong e-mail or password."},
        {"service unreachable", test::FakeService::kPassword, [](HostEndToEnd& s) { s.fake().stop(); },
         "cannot reach the service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session per case keeps a stopped fake or leftover state out of the next one.
        HostEndToEnd session;
        // Must come before signIn: the unreachable case uses the right password, so only the
        // stopped fake makes it fail.
        c.prepare(session);
        auto result = session.signIn(test::FakeService::kEmail, c.password);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.output.empty()) << result.output;
        EXPECT_NE(result.errors.find(c.reason), std::string::npos) << result.errors;
        auto state = session.session();
        EXPECT_FALSE(state.signedIn);
        EXPECT_FALSE(state.domainRegistered);
        // Even the parent of the domain folders must not have been created.
        EXPECT_FALSE(fs::exists(session.home() / "CloudStorage"));
    }
}

}  // namespace
}  // namespace tessel
