// The extension's local item cache over the real store: the strict id parse, the host's
// temporary identifiers, the deletion log lines and the folder-path walk.

#include <gtest/gtest.h>

#include <random>

#include "DI/ServiceRegistry.h"
#include "Data/DAO/LocalItemDAO.h"
#include "Data/DAO/OperationRecordDAOs.h"
#include "Domain/OperationHistory/OperationItem.h"
#include "Domain/OperationHistory/StoreFileModificationUseCase.h"
#include "Environments/AppEnvironment.h"
#include "ExtensionFixture.h"
#include "FileProvider/ItemIdentifier.h"
#include "LocalItemRepositoryImpl.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "Utils/CommonError.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;

constexpr std::int64_t kRoot = 1000;

class FixedRootId final : public RootConfigurationManager {
public:
    std::int64_t getRootTesselId(std::stop_token) override {
        if (fails) throw platform::foundation::Error("test", 1, "no configuration");
        return kRoot;
    }
    bool fails = false;
};

Item serverItem(std::int64_t id, std::int64_t parentId, const std::string& name) {
    Item item;
    item.itemId = id;
    item.parentId = parentId;
    item.name = name;
    item.modificationDate = "2024-01-02T03:04:05Z";
    return item;
}

// The store lives in the data folder of the whole test run, which outlives each test's process:
// a process id alone comes back on a busy machine, and the next test would open the rows an
// earlier one left.
std::string uniqueGroup() {
    static std::atomic<int> counter{0};
    return "test.extension." + std::to_string(getpid()) + "." + std::to_string(std::random_device{}()) + "." +
           std::to_string(counter++);
}

class LocalItemRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& registry = ServiceRegistry::shared();
        registry.resetForTesting();
        registry.install<AppEnvironmentKey>(std::make_shared<TestAppEnvironment>());
        registry.install<dao::CoreDataStackKey>(std::make_shared<dao::CoreDataStack>(
            uniqueGroup(), dao::AppTarget::appExtension, coreDataModelURL("Extension"), "Extension", true));
        registry.install<RootItemIdSourceKey>(std::make_shared<StoredRootItemId>(kRoot));
        registry.install<RootConfigurationManagerKey>(rootIds);
        registry.install<LocalItemRepositoryKey>(repository);
    }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    std::shared_ptr<FixedRootId> rootIds = std::make_shared<FixedRootId>();
    std::shared_ptr<LocalItemRepositoryImpl> repository = std::make_shared<LocalItemRepositoryImpl>();
};

// The parse reads any decimal text; only canonical ids ever reach it from an identifier.
TEST(DecimalIdParse, SignDigitsAndRange) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-5", -5},
        {"007", 7},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"1a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDecimalInt64(c.text), c.value);
    }
}

TEST_F(LocalItemRepositoryTest, OnlyContainersAndCanonicalIdsHaveAServerId) {
    struct Case {
        const char* identifier;
        std::optional<std::int64_t> id;
    };
    const Case cases[] = {
        {"12", 12},
        {fp::kRootContainerItemIdentifier, kRoot},
        {"+12", std::nullopt},  // a host text, not an id the extension gave
        {"007", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"host-temporary-1", std::nullopt},
        {"12/../../oauth", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(LocalItemRepositoryImpl::serverId(c.identifier), c.id);
    }
    try {
        LocalItemRepositoryImpl::serverId(fp::kTrashContainerItemIdentifier);
        FAIL() << "no error";
    } catch (const CommonError& error) {
        EXPECT_EQ(error, CommonError::noItem);
    }
}

TEST_F(LocalItemRepositoryTest, LookupsAnswerNoneForTemporaryIdentifiersAndThrowForTheTrash) {
    repository->addOrUpdate(serverItem(12, kRoot, "a.txt"));
    repository->addOrUpdate(serverItem(kRoot, 0, "root"));
    EXPECT_EQ(repository->item(std::string("12"))->filename(), "a.txt");
    EXPECT_EQ(repository->item(std::string(fp::kRootContainerItemIdentifier))->itemId(), kRoot);
    EXPECT_EQ(repository->item(std::string(fp::kRootContainerItemIdentifier), "a.txt")->itemId(), 12);
    EXPECT_FALSE(repository->item(std::string("host-temporary-1")));
    EXPECT_FALSE(repository->item(std::string("+12")));
    EXPECT_FALSE(repository->item(std::string("host-temporary-1"), "a.txt"));
    EXPECT_THROW(repository->item(std::string(fp::kTrashContainerItemIdentifier)), CommonError);
}

TEST_F(LocalItemRepositoryTest, DeletionsNeverFailAndSayWhatHappened) {
    LogRecorder log;
    repository->addOrUpdate(serverItem(12, kRoot, "a.txt"));
    struct Case {
        const char* identifier;
        LogType level;
        std::string line;  // a prefix of the line
    };
    const Case cases[] = {
        {"12", LogType::debug, "delete(12): deleted"},
        {"12", LogType::error, "delete(12): identifier not found"},
        {"host-temporary-1", LogType::error, "delete(host-temporary-1): the id is not an integer"},
        {fp::kTrashContainerItemIdentifier, LogType::error, "delete(<trash>): error "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        repository->deleteItem(c.identifier);
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        auto [type, category, message] = lines.back();
        EXPECT_EQ(type, c.level);
        EXPECT_EQ(category, "repository");
        EXPECT_EQ(message.rfind(c.line, 0), 0u) << message;
    }
    EXPECT_FALSE(repository->item(std::int64_t{12}));
}

TEST_F(LocalItemRepositoryTest, ManyItemsComeBackInOrderAndBuildingNeverWrites) {
    EXPECT_TRUE(repository->addOrUpdate(std::vector<Item>{}, repository->markRead()).empty());
    auto stored = repository->addOrUpdate({serverItem(3, kRoot, "c"), serverItem(1, kRoot, "a")},
                                          repository->markRead());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]->itemId(), 3);
    EXPECT_EQ(stored[1]->itemId(), 1);
    auto built = repository->makeLocalItem(serverItem(9, kRoot, "new"));
    EXPECT_EQ(built.filename(), "new");
    EXPECT_FALSE(repository->storedItem(9));
}

// The real table, except that saving the item `failingId` fails.
class FailingLocalItemDAO final : public LocalItemDAO {
public:
    explicit FailingLocalItemDAO(std::int64_t failingId) : failingId_(failingId) {}
    std::optional<LocalItem> get(std::int64_t id) override { return real_.get(id); }
    std::optional<LocalItem> find(std::int64_t parentId, const std::string& name) override {
        return real_.find(parentId, name);
    }
    std::optional<LocalItem> save(const LocalItem& item) override {
        if (item.itemId() == failingId_) throw platform::foundation::Error("test", 1, "save failed");
        return real_.save(item);
    }
    bool deleteItem(std::int64_t id) override { return real_.deleteItem(id); }
    void deleteAll() override { real_.deleteAll(); }
    void transaction(const std::function<void()>& block) override { real_.transaction(block); }

private:
    LocalItemDAOImpl real_;
    std::int64_t failingId_;
};

TEST_F(LocalItemRepositoryTest, APageIsStoredInOneTransactionAndAFailingItemCostsTheOthersNothing) {
    auto& context = Injected<dao::CoreDataStackKey>()->persistentContainer()->backgroundManagedContext();
    const auto before = context.lastHistoryTransactionNumber();
    repository->addOrUpdate({serverItem(1, kRoot, "a"), serverItem(2, kRoot, "b"), serverItem(3, kRoot, "c")},
                            repository->markRead());
    // The other process merges one transaction of three changes, not three of one.
    const auto page = context.fetchHistory(before);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].changes.size(), 3u);

    ServiceRegistry::shared().install<LocalItemDAOKey>(std::make_shared<FailingLocalItemDAO>(5));
    auto stored = repository->addOrUpdate(
        {serverItem(4, kRoot, "d"), serverItem(5, kRoot, "e"), serverItem(6, kRoot, "f")},
        repository->markRead());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1]->itemId(), 5);  // answered as given, as a single failed save is
    EXPECT_TRUE(repository->storedItem(4));
    EXPECT_FALSE(repository->storedItem(5));
    EXPECT_TRUE(repository->storedItem(6));
}

// A listing the service read before a rename whose answer the cache stored while the listing was
// on its way must not take the cache back to the old name.
TEST_F(LocalItemRepositoryTest, AListingKeepsWhatTheCacheStoredAfterItWasAskedFor) {
    repository->addOrUpdate(serverItem(7, kRoot, "before.txt"));
    const auto askedAt = repository->markRead();
    repository->addOrUpdate(serverItem(8, kRoot, "renamed.txt"));
    const auto stored = repository->addOrUpdate(
        {serverItem(7, kRoot, "before, listed.txt"), serverItem(8, kRoot, "before the rename.txt")}, askedAt);
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_TRUE(stored[0]);
    EXPECT_EQ(stored[0]->filename(), "before, listed.txt");
    EXPECT_FALSE(stored[1]);
    EXPECT_EQ(repository->storedItem(8)->filename(), "renamed.txt");
    // Asked for after that, the listing is the newer word.
    EXPECT_EQ(
        repository->addOrUpdate({serverItem(8, kRoot, "later.txt")}, repository->markRead())[0]->filename(),
        "later.txt");
    EXPECT_EQ(repository->storedItem(8)->filename(), "later.txt");
}

// A clock set back (a machine that started another system which keeps the clock on local time)
// leaves records that look stored in the future; a read asked for after they were stored is still
// the newer word, whatever the clock says.
TEST_F(LocalItemRepositoryTest, ARecordStoredBeforeTheClockWentBackDoesNotRefuseALaterRead) {
    LocalItem::Entity entity;
    LocalItem(serverItem(7, kRoot, "before.txt")).update(entity);
    entity.values["updateDate"] =
        platform::store::dateValue(platform::foundation::now() + std::chrono::hours(2));
    Injected<LocalItemDAOKey>()->save(LocalItem::map(entity));
    repository->addOrUpdate(serverItem(8, kRoot, "stored here.txt"));

    const auto askedAt = repository->markRead();
    const auto stored = repository->addOrUpdate(
        {serverItem(7, kRoot, "edited elsewhere.txt"), serverItem(8, kRoot, "renamed elsewhere.txt")},
        askedAt);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[0]);
    EXPECT_TRUE(stored[1]);
    EXPECT_EQ(repository->storedItem(7)->filename(), "edited elsewhere.txt");
    EXPECT_EQ(repository->storedItem(8)->filename(), "renamed elsewhere.txt");
}

TEST_F(LocalItemRepositoryTest, TheFolderPathWalksUpToTheRootAndStopsOnALoop) {
    repository->addOrUpdate({serverItem(10, kRoot, "Docs"), serverItem(11, 10, "2024"),
                             serverItem(21, 20, "Orphan"), serverItem(30, 31, "X"), serverItem(31, 30, "Y")},
                            repository->markRead());
    struct Case {
        const char* name;
        std::int64_t id;
        std::string path;
    };
    const Case cases[] = {
        {"the root", kRoot, ""},
        {"under the root", 10, "Docs"},
        {"two levels down", 11, "Docs/2024"},
        {"missing ancestor: the path starts below it", 21, "Orphan"},
        {"no record at all", 99, ""},
        {"parents that loop: the walk ends", 30, "Y/X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repository->directoryPath(c.id), c.path);
    }
    rootIds->fails = true;
    EXPECT_THROW(repository->directoryPath(11), platform::foundation::Error);
}

// A file created on this computer and not sent yet is pending under the host's temporary
// identifier: the lookup answers none (no record), so it is recorded as new, not dropped.
TEST_F(LocalItemRepositoryTest, APendingNewFileUnderATemporaryIdentifierRecordsItsRow) {
    const fp::FileProviderItem pending{"host-temporary-7", fp::kRootContainerItemIdentifier, "draft.txt"};
    ASSERT_FALSE(repository->item(pending.itemIdentifier));
    StoreFileModificationUseCase bookkeeping;
    bookkeeping.pendingItem(FileModificationType::Kind::fileNewOnSystem,
                            SystemItem{pending.itemIdentifier, pending.parentItemIdentifier, pending.filename,
                                       std::string("text/plain")},
                            nullptr);
    bookkeeping.waitForWrites();
    auto rows = ServiceRegistry::shared().get<UnsyncedItemDAOKey>()->fetchAll(std::nullopt, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].actionKind, "New on Mac");
    EXPECT_EQ(rows[0].name, "draft.txt");
    EXPECT_EQ(rows[0].parentId, kRoot);
    EXPECT_TRUE(rows[0].isPending);
}

}  // namespace
}  // namespace tessel::testing
