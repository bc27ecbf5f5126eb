// The root configuration cache and the identifier translation as the executables get them from
// the registry: backed by GET "/config" of the real service.

#include <gtest/gtest.h>

#include "FileProvider/ItemIdentifier.h"
#include "Managers/NetworkManager.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/SettingsManager.h"
#include "ServiceFixture.h"
#include "Utils/ItemIdentifierExtensions.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;

using RootConfigurationWiring = ServiceFixture;

TEST_F(RootConfigurationWiring, TheRootContainerResolvesThroughOneFetchThatIsKept) {
    auto manager = Injected<RootConfigurationManagerKey>();
    ASSERT_FALSE(manager->getRootConfiguration());

    std::string root = tesselId(fp::kRootContainerItemIdentifier);
    EXPECT_EQ(tesselId(fp::kWorkingSetContainerItemIdentifier), root);
    ASSERT_TRUE(manager->getRootConfiguration());
    EXPECT_EQ(std::to_string(manager->getRootConfiguration()->rootItemId), root);
    EXPECT_EQ(manager->getRootConfiguration()->userMail, email);
    EXPECT_EQ(requestsTo("GET", "/home/rest/config").size(), 1u);

    // A listing of the root container lists the user's root folder, and the items listed there
    // name the root container as their parent.
    NetworkManager::createFolder("top", root);
    auto listed = NetworkManager::getFolderContent(fp::kRootContainerItemIdentifier, std::nullopt, 10,
                                                   SortingType::name);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(requestsTo("GET", "/home/rest/config").size(), 1u);
}

TEST_F(RootConfigurationWiring, TheLastChangeIdFallsBackToTheServiceConfiguration) {
    NetworkManager::createFolder("changed", std::to_string(NetworkManager::getConfig().rootItemId));
    auto expected = NetworkManager::getConfig().lastModificationId;
    ASSERT_TRUE(expected);
    EXPECT_EQ(SettingsManager().getLastChangeId(), *expected);
}

}  // namespace
}  // namespace tessel::testing
