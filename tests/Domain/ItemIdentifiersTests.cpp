// The File Provider identifiers of the records that name items, against a stored root
// configuration that tests replace or drop between reads.

#include <gtest/gtest.h>

#include "DI/ServiceRegistry.h"
#include "Domain/AccountModificationChange.h"
#include "Domain/Item.h"
#include "Domain/ItemTransformation.h"
#include "Utils/RootItemIdSource.h"

namespace tessel {
namespace {

namespace fp = platform::fileprovider;

// Checks how items, change entries and transformations turn numeric ids into File Provider
// identifiers. The fixture installs a fake root source in the service registry and keeps a shared
// pointer to it, so a test can change the stored root and see the records answer differently. An
// id equal to the stored root becomes the root container identifier; another id, or an id read
// while no root is stored, becomes its decimal text. The fake counts its reads and fails the test
// if a fetch is asked for.
class StoredRoot final : public RootItemIdSource {
public:
    std::optional<std::int64_t> root;
    int reads = 0;
    std::optional<std::int64_t> storedRootItemId() override {
        ++reads;
        return root;
    }
    std::int64_t fetchAndStoreRootItemId(std::stop_token) override {
        ADD_FAILURE() << "identifiers never contact the service";
        return 0;
    }
};

class ItemIdentifiersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry is shared by the whole process, so it is reset before the fake goes in and
        // again in TearDown, which keeps one test's source from reaching the next.
        ServiceRegistry::shared().resetForTesting();
        ServiceRegistry::shared().install<RootItemIdSourceKey>(stored_);
    }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    static Item item(std::int64_t id, std::int64_t parent) {
        Item item;
        item.itemId = id;
        item.parentId = parent;
        return item;
    }

    std::shared_ptr<StoredRoot> stored_ = std::make_shared<StoredRoot>();
};

TEST_F(ItemIdentifiersTest, RootFolderIsTheRootContainerOnlyWhileAConfigurationIsStored) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> root;
        Item item;
        fp::ItemIdentifier identifier, parent;
    };
    // With root 100, item 100 under parent 1 gives the root container and "1", while item 101
    // under 100 gives "101" with the root container as parent. The third case uses 100 twice
    // without a stored root, so both stay "100".
    const Case cases[] = {
        {"root folder", 100, item(100, 1), fp::kRootContainerItemIdentifier, "1"},
        {"child of the root", 100, item(101, 100), "101", fp::kRootContainerItemIdentifier},
        {"no stored configuration", std::nullopt, item(100, 100), "100", "100"},
        {"negative id", std::nullopt, item(-5, 0), "-5", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The items in the table were built before this assignment, so their identifiers must be
        // worked out at the call.
        stored_->root = c.root;
        EXPECT_EQ(c.item.itemIdentifier(), c.identifier);
        EXPECT_EQ(c.item.parentItemIdentifier(), c.parent);
    }
}

TEST_F(ItemIdentifiersTest, StoredConfigurationIsReadAnewAtEveryAccess) {
    const Item root = item(100, 1);
    stored_->root = 100;
    EXPECT_EQ(root.itemIdentifier(), fp::kRootContainerItemIdentifier);
    stored_->root.reset();  // the configuration was dropped
    EXPECT_EQ(root.itemIdentifier(), "100");
    stored_->root = 100;
    EXPECT_EQ(root.itemIdentifier(), fp::kRootContainerItemIdentifier);
    // Three identifier accesses make exactly three reads, counting the one that found no root; a
    // cached answer would leave the number lower.
    EXPECT_EQ(stored_->reads, 3);
}

TEST_F(ItemIdentifiersTest, ChangeEntryAndTransformationFollowTheSameRule) {
    AccountModificationChange change;
    change.changeId = 17;
    change.itemId = 5;

    stored_->root = 5;
    EXPECT_EQ(change.extensionId(), fp::kRootContainerItemIdentifier);
    EXPECT_TRUE(change.isRoot());
    // This id does not depend on the stored root: it stays "5" while extensionId gives the root
    // container.
    EXPECT_EQ(change.tesselId(), "5");

    stored_->root.reset();
    EXPECT_EQ(change.extensionId(), "5");
    EXPECT_FALSE(change.isRoot());

    ItemTransformation transformation;
    transformation.itemId = 5;
    transformation.parentId = 4;
    // The root is now the parent's id, so the entry itself keeps its number and only the parent
    // changes.
    stored_->root = 4;
    EXPECT_EQ(transformation.extensionId(), "5");
    EXPECT_EQ(transformation.extensionParentId(), fp::kRootContainerItemIdentifier);
}

TEST_F(ItemIdentifiersTest, ChangeEntryDescription) {
    AccountModificationChange change;
    change.changeId = 17;
    change.itemId = 5;
    change.recurse = false;
    // Each test gets a new source that holds no root, so extensionId is plain "5" and isRoot is
    // false here. The text is compared whole, down to the quotes, which tesselId and isRoot go
    // without.
    EXPECT_EQ(change.description(),
              "AccountModificationChange(\n"
              "    changeId: \"17\",\n"
              "    itemId: \"5\",\n"
              "    recurse: \"false\",\n"
              "    extensionId: \"5\",\n"
              "    tesselId: 5,\n"
              "    isRoot: false\n"
              ")");

    stored_->root = 5;
    const std::string rooted = change.description();
    EXPECT_NE(rooted.find("    extensionId: \"" + std::string(fp::kRootContainerItemIdentifier) + "\",\n"),
              std::string::npos);
    // The closing parenthesis in the searched text also pins isRoot as the last line.
    EXPECT_NE(rooted.find("    isRoot: true\n)"), std::string::npos);
}

}  // namespace
}  // namespace tessel
