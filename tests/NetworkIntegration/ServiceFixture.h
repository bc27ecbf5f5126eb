#pragma once
// The REST client wired as an executable wires it, pointed at the local fake service: the
// production edition record moved to the fake's host by the development settings, the fake's CA
// trusted beside the system's, the live authentication service refreshing at the fake's token
// endpoint. Each test signs in a fresh user, so no test sees another's items.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Auth/AuthService.h"
#include "Defaults/Suite.h"
#include "FakeService.h"
#include "Ipc/NotificationCenter.h"
#include "TemporaryFolder.h"

namespace tessel::testing {

// Set in a child process a test starts: the child uses its parent's fake (whose address and CA
// it inherits) and the token pair these variables hold.
inline constexpr const char* kChildAccessToken = "TESSEL_TEST_CHILD_ACCESS_TOKEN";
inline constexpr const char* kChildRefreshToken = "TESSEL_TEST_CHILD_REFRESH_TOKEN";

// The fake of this test process, started before the first test.
test::FakeService& fakeService();

class PostedNotifications final : public platform::ipc::NotificationCenter {
public:
    void post(const std::string& name) override;
    ObserverId addObserver(const std::string&, Observer) override { return 0; }
    void removeObserver(ObserverId) override {}
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> posted_;
};

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Stores a token pair issued by the fake for `email`, as a finished sign-in would.
    void signIn(const std::string& email);
    // The fake's request log since the test started, restricted to one method and path prefix.
    std::vector<nlohmann::json> requestsTo(const std::string& method, const std::string& pathPrefix);
    // A file of `size` bytes of a fixed pseudo-random pattern.
    std::filesystem::path writeFile(const std::string& name, std::size_t size, unsigned seed = 1);
    static std::string readFile(const std::filesystem::path& path);

    std::string email;
    TemporaryFolder folder;
    std::shared_ptr<platform::defaults::Suite> suite;
    std::shared_ptr<PostedNotifications> notifications = std::make_shared<PostedNotifications>();
    std::shared_ptr<AuthService> auth;
    std::vector<std::string> reports;  // failed-request report names
    std::mutex reportsMutex;
    std::int64_t logStart = 0;
};

}  // namespace tessel::testing
