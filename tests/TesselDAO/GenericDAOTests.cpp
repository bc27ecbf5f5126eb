/*
 * Exercises GenericDAO through a small Note type whose rows live in a real store file. The fixture
 * registers the notes model, installs a stack for it in the service registry, and the DAO then
 * works on that stack. Values go in through Note::update and come back through Note::map, so a
 * test can tell reads that map rows from reads that only count them or list ids. Other tests look
 * past the DAO, with a second SQLite connection to the same file or with the context's history.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "DI/ServiceRegistry.h"
#include "StoreFixture.h"
#include "TesselDAO/CoreData/GenericDAO.h"

namespace tessel::dao {
namespace {

// Adds no state of its own; the explicit constructor moves an existing row into the entity type
// that Note uses.
struct NoteManagedObject : platform::store::ManagedObject {
    NoteManagedObject() = default;
    explicit NoteManagedObject(platform::store::ManagedObject o) : ManagedObject(std::move(o)) {}
};

// A storable note; a title of "unreadable" cannot be mapped back.
struct Note {
    using Entity = NoteManagedObject;
    using ID = std::int64_t;
    std::int64_t noteId = 0;
    std::optional<std::string> title;

    static std::string entityName() { return "Note"; }
    ID id() const { return noteId; }
    // A missing title is written as an empty value rather than skipped, so updating a row that had
    // a title clears it.
    void update(Entity& e) const {
        e.values["id"] = noteId;
        e.values["title"] = title ? platform::store::Value(*title) : platform::store::Value();
    }
    // Throws for one chosen title to imitate a row that cannot be read. A row without an id
    // becomes note 0.
    static Note map(const Entity& e) {
        if (e.text("title") == "unreadable") throw std::runtime_error("cannot map");
        return {e.integer("id").value_or(0), e.text("title")};
    }
};

class GenericDAOTest : public ::testing::Test {
protected:
    // The model is registered before the stack that names it. The dao member is built with the
    // fixture, before this runs, so the stack has to be installed here ahead of the first call on
    // it.
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        platform::store::ManagedObjectModel::registerModel("notes.momd", testing::notesModel());
        ServiceRegistry::shared().install<CoreDataStackKey>(std::make_shared<CoreDataStack>(
            testing::uniqueGroup("dao"), AppTarget::app, "notes.momd", "Notes", true));
    }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }
    GenericDAO<Note> dao;
};

TEST_F(GenericDAOTest, SaveInsertsEveryValueAndFetchesMapThem) {
    dao.save({});
    dao.save({{1, "a"}, {2, std::nullopt}, {3, "unreadable"}});
    // Counting does not map rows, so the unreadable note is included.
    EXPECT_EQ(dao.count(std::nullopt, {}), 3);
    auto all = dao.fetchAll(std::nullopt, {{"id", false}});
    ASSERT_EQ(all.size(), 2u);  // the unreadable one is left out
    // Sorted by id descending, note 3 would come first, but it cannot be mapped and note 2 takes
    // its place.
    EXPECT_EQ(all[0].noteId, 2);
    // An empty value as the argument matches the row whose title is null.
    EXPECT_EQ(dao.fetch("title", std::monostate{})->noteId, 2);
    EXPECT_EQ(dao.fetchFirstSorted("id", true)->noteId, 1);
    // Ids are read without mapping the rows, so 3 appears here although fetchAll drops it.
    EXPECT_EQ(dao.fetchIDs(std::nullopt, {}), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(dao.fetchByID("id", 5000000000), std::nullopt);
}

TEST_F(GenericDAOTest, EveryReadGoesOnWhileAnotherProcessHoldsTheWriteLock) {
    dao.save({{1, "a"}});
    const auto file = dao.context().persistentStoreCoordinator().storeDescription()->url;
    SQLite::Database writer(file.string(), SQLite::OPEN_READWRITE);
    // Takes the write lock at once instead of at the first write. The row inserted next stays
    // uncommitted, so the reads below must neither block nor see note 2.
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("INSERT INTO \"Note\" (id, title) VALUES (2, 'b')");

    EXPECT_EQ(dao.count(std::nullopt, {}), 1);
    EXPECT_EQ(dao.fetchAll(std::nullopt, {}).size(), 1u);
    EXPECT_EQ(dao.fetchIDs(std::nullopt, {}), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(dao.fetch("title", std::string("a"))->noteId, 1);
    EXPECT_EQ(dao.fetchFirstSorted("id", false)->noteId, 1);
    EXPECT_TRUE(dao.fetchByID("id", 1));
    writer.exec("COMMIT");
    EXPECT_EQ(dao.fetchIDs(std::nullopt, {}), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(GenericDAOTest, AFailedSaveIsThrownAndLeavesNothingPending) {
    dao.save({{1, "a"}});
    // The notes' id is unique: the second value fails, and the first of the batch goes with it.
    EXPECT_THROW(dao.save({{2, "b"}, {1, "again"}}), platform::foundation::Error);
    // Had note 2 stayed pending after the failure, this save would have carried it along and the
    // ids would be 1, 2, 3.
    dao.save({{3, "c"}});
    EXPECT_EQ(dao.fetchIDs(std::nullopt, {}), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(GenericDAOTest, UpdateWritesTheBlocksChangesOrFailsForAMissingID) {
    dao.save({{5000000000, "a"}});
    dao.update("id", 5000000000, [](NoteManagedObject& e) { e.values["title"] = std::string("b"); });
    EXPECT_EQ(dao.fetch("id", std::int64_t{5000000000})->title, "b");
    bool called = false;
    try {
        // No row has id 7, so the error has to come before the block is called.
        dao.update("id", 7, [&](NoteManagedObject&) { called = true; });
        ADD_FAILURE();
    } catch (const GenericDAOError& e) {
        EXPECT_EQ(e.code(), static_cast<std::int64_t>(GenericDAOError::noObjectForID));
    }
    EXPECT_FALSE(called);
}

TEST_F(GenericDAOTest, DeletesByIDsPredicateOrAllAreRecordedInHistory) {
    dao.save({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
    dao.deleteObjects(std::vector<std::int64_t>{});
    dao.deleteObjects(std::vector<std::int64_t>{1});
    dao.deleteObjects(platform::store::Predicate::equal("title", std::string("b")));
    EXPECT_EQ(dao.fetchIDs(std::nullopt, {}), (std::vector<std::int64_t>{3, 4}));
    dao.deleteAll();
    EXPECT_EQ(dao.count(std::nullopt, {}), 0);
    auto history = dao.context().fetchHistory(0);
    ASSERT_EQ(history.size(), 4u);  // the empty delete committed nothing
    // The four transactions are the save, the delete by id, the delete by predicate and deleteAll.
    // The last one removed notes 3 and 4, hence two changes.
    EXPECT_EQ(history.back().changes.size(), 2u);
}

}  // namespace
}  // namespace tessel::dao
