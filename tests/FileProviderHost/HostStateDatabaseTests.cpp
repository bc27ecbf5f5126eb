/*
 * Runs the sync state database against real SQLite files in temporary folders, checking what a
 * write refuses, what a batch keeps or undoes, how a folder move rewrites paths, which records the
 * queries pick, and how an unusable file is put aside. The fixture seeds a small tree, A/B/f.txt
 * under the root, and its tests count on those three records. Changes go through write(), whose
 * callback gets a transaction, while reads go to the database object itself. Lasting effects are
 * checked by destroying that object and opening the same file again. Two builders supply plain
 * records, which the tests then alter field by field before putting them.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "FileProvider/Host/HostStateDatabase.h"
#include "Foundation/Error.h"
#include "TemporaryFolder.h"

namespace {

namespace fp = platform::fileprovider;
using tessel::testing::TemporaryFolder;

// Parent and path are set independently and nothing here compares them. A caller wanting a valid
// record must pass the parent's path, a slash and the name, or the bare name at the top; the
// invariant tests pass mismatched ones on purpose.
fp::HostItemRecord folderRecord(const std::string& id, const std::string& parent, const std::string& name,
                                const std::string& path) {
    fp::HostItemRecord record;
    record.identifier = id;
    record.parent = parent;
    record.name = name;
    record.path = path;
    record.isFolder = true;
    return record;
}

// The content version is set but no downloaded version is, so a record straight from here counts
// as still needing its download. That is why the seeded f turns up in itemsNeedingDownload().
fp::HostItemRecord fileRecord(const std::string& id, const std::string& parent, const std::string& name,
                              const std::string& path) {
    auto record = folderRecord(id, parent, name, path);
    record.isFolder = false;
    record.version.contentVersion = {std::byte{1}, std::byte{2}};
    return record;
}

// Parent of the records at the top level, whose path is just their name.
const std::string root = fp::kRootContainerItemIdentifier;

class HostStateDatabaseTest : public ::testing::Test {
protected:
    // The three records go in as one write, so each parent is there by its end, which is what the
    // database demands of a child.
    void SetUp() override {
        db = std::make_unique<fp::HostStateDatabase>(folder.path() / "state.sqlite");
        db->write([](auto& t) {
            t.put(folderRecord("A", root, "A", "A"));
            t.put(folderRecord("B", "A", "B", "A/B"));
            t.put(fileRecord("f", "B", "f.txt", "A/B/f.txt"));
        });
    }
    // Declared before db so that it is destroyed after it: members go in reverse order, and the
    // database must close its file before the folder goes.
    TemporaryFolder folder;
    // Held by pointer so that a test can close the database with reset() and then open the same
    // file again.
    std::unique_ptr<fp::HostStateDatabase> db;
};

// One change that write() has to refuse, with a label that names the case when an expectation
// fails.
struct BrokenStep {
    const char* what;
    std::function<void(fp::HostStateDatabase::Transaction&)> step;
};

// These steps lean on the seeded tree: B must still hold f, and A/B/f.txt must be taken. They are
// run both as separate writes and inside one batch.
std::vector<BrokenStep> invariantBreakingSteps() {
    return {
        {"an item without its parent", [](auto& t) { t.put(fileRecord("g", "missing", "g", "g")); }},
        {"two items at one path", [](auto& t) { t.put(fileRecord("g", "B", "f.txt", "A/B/f.txt")); }},
        {"a parent removed before its children", [](auto& t) { t.remove("B"); }},
        {"an item both excluded and on disk",
         [](auto& t) {
             // The parent exists and the path is free, so the one thing wrong with this record is
             // that it is excluded while it keeps a path.
             auto record = fileRecord("g", root, "g", "g");
             record.excluded = true;
             t.put(record);
         }},
    };
}

// The cases share one database, so each refusal must also leave the seeded tree whole for the
// next. Removing B, for instance, breaks a rule just because f is still inside it.
TEST_F(HostStateDatabaseTest, RefusesStepsThatBreakAnInvariantAndKeepsNoneOfThem) {
    for (const auto& c : invariantBreakingSteps()) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(db->write([&](auto& t) {
            t.put(fileRecord("other", root, "other", "other"));  // rolled back with the rest
            c.step(t);
        }),
                     platform::foundation::Error);
        // The valid record was put before the bad step in the same write, so finding it here would
        // mean that the write was undone in part.
        EXPECT_FALSE(db->item("other"));
        EXPECT_TRUE(db->item("f"));
        EXPECT_TRUE(db->checkInvariants().empty());
    }
}

// Inside a batch a write is no longer the unit that commits, yet it must remain the unit that is
// undone. Each round pairs a good write with a refused one, and good0 to good3 must survive the
// four refusals around them.
TEST_F(HostStateDatabaseTest, InABatchARefusedStepIsUndoneAloneAndTheOthersCommitTogether) {
    const auto cases = invariantBreakingSteps();
    db->batch([&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            // A name of its own for each round, since two items may not share a path.
            const std::string good = "good" + std::to_string(i);
            db->write([&](auto& t) { t.put(fileRecord(good, root, good, good)); });
            EXPECT_THROW(db->write([&](auto& t) {
                t.put(fileRecord("other", root, "other", "other"));  // undone with its step
                cases[i].step(t);
            }),
                         platform::foundation::Error);
            EXPECT_FALSE(db->item("other"));
        }
        // Commits what has been written so far and leaves the batch open. The write of "late"
        // after it is committed when the callback returns normally.
        db->commitBatch();
        db->write([](auto& t) { t.put(fileRecord("late", root, "late", "late")); });
    });
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(db->item("good" + std::to_string(i)));
    EXPECT_TRUE(db->item("late"));
    EXPECT_TRUE(db->item("f"));
    EXPECT_TRUE(db->checkInvariants().empty());

    // A batch that throws keeps only what it committed before.
    EXPECT_THROW(db->batch([&] {
        db->write([](auto& t) { t.put(fileRecord("kept", root, "kept", "kept")); });
        db->commitBatch();
        db->write([](auto& t) { t.put(fileRecord("lost", root, "lost", "lost")); });
        // Thrown after the second write but before another commit, so "kept" is already on disk
        // and "lost" is rolled back. The exception itself must reach the caller of batch().
        throw std::runtime_error("killed");
    }),
                 std::runtime_error);
    EXPECT_TRUE(db->item("kept"));
    EXPECT_FALSE(db->item("lost"));
}

TEST_F(HostStateDatabaseTest, KeepsOneRecordPerIdentifierWithAllItsFieldsAcrossReopening) {
    auto record = fileRecord("f", "B", "f.txt", "A/B/f.txt");
    // Present but empty, which must read back as such and not as absent: the comparison with the
    // whole record below tells the two apart.
    record.downloadedContentVersion = std::vector<std::byte>{};
    // The inode lies above the largest signed 64-bit integer, which is what SQLite stores, so it
    // has to survive a trip through a negative number: 2^63 + 5 is kept as -2^63 + 5. The times
    // need their last digit, which a double would lose, as it holds whole numbers exactly just up
    // to 2^53.
    record.identity = fp::FileIdentity{(1ULL << 63) + 5, 42, 1'700'000'000'123'456'789LL,
                                       1'700'000'001'000'000'001LL, 1'600'000'000'000'000'007LL};
    // A date before 1970 is a valid value and must not be taken for a missing one.
    record.contentModificationTimeNs = -5;
    record.dirtyFields = fp::ItemFields(fp::ItemFields::contents | fp::ItemFields::filename);
    record.lastError = "quota";
    db->write([&](auto& t) {
        t.put(record);
        t.setAnchor("workingSet", {std::byte{9}});
    });
    db.reset();
    fp::HostStateDatabase reopened(folder.path() / "state.sqlite");
    EXPECT_EQ(reopened.item("f"), record);
    // Still the three seeded records: putting f again replaced its record instead of adding one,
    // and the root is not listed among them.
    EXPECT_EQ(reopened.allItems().size(), 3u);
    EXPECT_EQ(reopened.anchor("workingSet"), std::vector<std::byte>{std::byte{9}});
    // An anchor that was not set reads as no value, and does not fall back on another container's.
    EXPECT_FALSE(reopened.anchor("folder:A"));
    EXPECT_TRUE(reopened.checkInvariants().empty());
}

// A state written before birth times were kept is still ours: its records read with the birth
// time unknown, and keep one once written again.
TEST_F(HostStateDatabaseTest, AStateWithoutBirthTimesReadsAsBeforeAndKeepsThemFromThenOn) {
    auto record = fileRecord("f", "B", "f.txt", "A/B/f.txt");
    record.identity = fp::FileIdentity{7, 42, 1000, 2000, 3000};
    db->write([&](auto& t) { t.put(record); });
    // The database is closed before a second connection alters its table, and that connection is a
    // temporary that closes at the end of its statement. Neither is open when the file is next
    // opened as a state.
    db.reset();
    const auto file = folder.path() / "state.sqlite";
    SQLite::Database(file.string(), SQLite::OPEN_READWRITE).exec("ALTER TABLE items DROP COLUMN btimeNs");

    db = std::make_unique<fp::HostStateDatabase>(file);
    auto read = db->item("f");
    ASSERT_TRUE(read && read->identity);
    EXPECT_EQ(read->identity->inode, 7u);
    // Zero stands for an unknown birth time. The other parts of the identity must come through the
    // missing column unharmed, as the inode does.
    EXPECT_EQ(read->identity->birthTimeNs, 0);
    // The same record with its birth time of 3000 goes in through the reopened database, so
    // opening must have made room for the column again.
    db->write([&](auto& t) { t.put(record); });
    db.reset();
    EXPECT_EQ(fp::HostStateDatabase(file).item("f")->identity->birthTimeNs, 3000);
}

// A creation's journal row outlives the process that wrote it, and leaves with the answer's record
// or not at all: a step refused for a broken invariant keeps it.
TEST_F(HostStateDatabaseTest, ACreationUnderWayOutlivesAReopenAndEndsOnlyWithTheStepRecordingIt) {
    // The inode is above the signed 64-bit range here too, so the journal must convert it just as
    // the items table does.
    const fp::HostStateDatabase::CreationUnderWay sent{
        "A/B/g.txt", "B", "g.txt", fp::FileIdentity{(1ULL << 63) + 3, 12, 1000, 2000, 3000}, "ab12"};
    auto replaced = sent;
    replaced.identity.inode = 4;
    replaced.digest = "cd34";
    const fp::HostStateDatabase::CreationUnderWay other{"h.txt", root, "h.txt",
                                                        fp::FileIdentity{5, 1, 2, 3, 0}, "ef56"};
    db->write([&](auto& t) {
        t.beginCreation(sent);
        t.beginCreation(other);
    });
    // The journal holds one row per path: beginning again at A/B/g.txt replaces the identity and
    // the digest, so two rows are expected below and not three.
    db->write([&](auto& t) { t.beginCreation(replaced); });  // sent again at the same path
    db.reset();
    db = std::make_unique<fp::HostStateDatabase>(folder.path() / "state.sqlite");
    EXPECT_EQ(db->creationsUnderWay(), (std::vector{replaced, other}));
    ASSERT_TRUE(db->creationUnderWay("A/B/g.txt"));
    EXPECT_EQ(db->creationUnderWay("A/B/g.txt")->identity.birthTimeNs, 3000);
    // The lookup takes the exact path, so the folder that holds a creation under way does not
    // match.
    EXPECT_FALSE(db->creationUnderWay("A/B"));

    // The row is ended first, and then the record is refused because its parent does not exist.
    // The whole write is undone, which brings the row back and leaves both creations in the
    // journal.
    EXPECT_ANY_THROW(db->write([&](auto& t) {
        t.endCreation("A/B/g.txt");
        t.put(fileRecord("g", "missing", "g.txt", "A/B/g.txt"));
    }));
    EXPECT_EQ(db->creationsUnderWay().size(), 2u);
    db->write([&](auto& t) {
        t.endCreation("A/B/g.txt");
        t.put(fileRecord("g", "B", "g.txt", "A/B/g.txt"));
    });
    EXPECT_EQ(db->creationsUnderWay(), (std::vector{other}));
}

TEST_F(HostStateDatabaseTest, MovingAFolderCarriesItsSubtreeEvenWithWildcardsInNames) {
    db->write([](auto& t) {
        // In a LIKE pattern % matches any run of characters and _ any single one, so a pattern
        // made from this name would also match the sibling 50%ayx.
        t.put(folderRecord("P", root, "50%_x", "50%_x"));
        t.put(fileRecord("q", "P", "q", "50%_x/q"));
        t.put(fileRecord("r", root, "50%ayx", "50%ayx"));  // not under P, though LIKE would match
    });
    // Two moves in one write, where the second must see the paths the first has just written: f
    // goes from A/B/f.txt to 50%_x/Moved/B/f.txt and then to Z/Moved/B/f.txt.
    db->write([](auto& t) {
        t.move("A", "P", "Moved", "50%_x/Moved");
        t.move("P", root, "Z", "Z");
    });
    EXPECT_EQ(db->item("f")->path, "Z/Moved/B/f.txt");
    EXPECT_EQ(db->item("q")->path, "Z/q");
    EXPECT_EQ(db->item("r")->path, "50%ayx");
    EXPECT_EQ(db->itemAtPath("Z/Moved/B")->identifier, "B");
    EXPECT_TRUE(db->checkInvariants().empty());
    auto below = db->descendants("P");
    // A, B, f and q: the folder asked about is not part of its own descendants.
    ASSERT_EQ(below.size(), 4u);
    EXPECT_EQ(below.front().identifier, "f");  // deepest first
}

// Paths are bytes: a prefix of n bytes is not n characters once a name holds anything but ASCII,
// and names sort next to "<folder>/" by bytes (" ", "!" and "." before "/", "0" and every
// multi-byte character after it).
TEST(HostStateDatabasePaths, MovingAFolderCarriesExactlyItsSubtreeWhateverTheNamesHold) {
    struct Case {
        const char* what;
        std::string from;
        std::string to;
    };
    // In the first case the old name is 7 characters but 11 bytes, as the ü takes two and the
    // emoji four. Cutting 11 characters off "Müsic 🎵/a" would leave nothing of the "/a" that has
    // to follow the new name.
    const std::vector<Case> cases = {
        {"accents and an emoji to ASCII", "Müsic 🎵", "U"},
        {"ASCII to Greek", "Music", "Μουσική"},
        {"Greek to CJK", "Ελληνικά", "日本語のフォルダ"},
        {"CJK into a folder with accents", "音楽", "Dossier été/🎶 音楽"},
        {"wildcards of LIKE", "50%_x", "100%_y"},
        {"letters whose case LIKE ignores", "Photos", "photos"},
    };
    TemporaryFolder folder;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // A new file for each case, so the short identifiers can be used again and nothing from an
        // earlier move is left in the way.
        fp::HostStateDatabase db(folder.path() / ("paths" + std::to_string(i) + ".sqlite"));
        // Splits the target at its last slash: "Dossier été/🎶 音楽" gives the parent "Dossier été"
        // and the name "🎶 音楽". Without a slash the parent stays empty, which below means the root.
        const auto slash = c.to.rfind('/');
        const std::string toParent = slash == std::string::npos ? "" : c.to.substr(0, slash);
        const std::string toName = slash == std::string::npos ? c.to : c.to.substr(slash + 1);
        // Siblings whose paths share the folder's as a prefix of bytes; "<from> b" holds an item
        // of its own.
        const std::vector<std::string> siblings = {c.from + " b", c.from + "!", c.from + ".txt",
                                                   c.from + "0",  c.from + "é", c.from + "🎵"};
        db.write([&](auto& t) {
            t.put(folderRecord("F", root, c.from, c.from));
            t.put(fileRecord("a", "F", "a", c.from + "/a"));
            t.put(folderRecord("S", "F", "sub é", c.from + "/sub é"));
            t.put(fileRecord("c", "S", "c 🎵", c.from + "/sub é/c 🎵"));
            for (std::size_t k = 0; k < siblings.size(); ++k)
                t.put(folderRecord("s" + std::to_string(k), root, siblings[k], siblings[k]));
            t.put(fileRecord("x", "s0", "x", c.from + " b/x"));
            // The new parent has to be recorded before the move, as its identifier is what move()
            // is given along with the new path.
            if (!toParent.empty()) t.put(folderRecord("P", root, toParent, toParent));
        });
        db.write([&](auto& t) { t.move("F", toParent.empty() ? root : "P", toName, c.to); });

        EXPECT_EQ(db.item("F")->path, c.to);
        EXPECT_EQ(db.item("a")->path, c.to + "/a");
        EXPECT_EQ(db.item("S")->path, c.to + "/sub é");
        EXPECT_EQ(db.item("c")->path, c.to + "/sub é/c 🎵");
        // None of the siblings may change, though their paths begin with the same bytes as the
        // moved folder's. What follows those bytes is not a slash, so they are not inside it.
        for (std::size_t k = 0; k < siblings.size(); ++k)
            EXPECT_EQ(db.item("s" + std::to_string(k))->path, siblings[k]);
        EXPECT_EQ(db.item("x")->path, c.from + " b/x");
        EXPECT_TRUE(db.checkInvariants().empty());
        std::set<std::string> below;
        // This query includes the folder itself, unlike descendants(), hence F in the expected
        // set.
        for (const auto& record : db.itemsAtOrBelow(c.to)) below.insert(record.identifier);
        EXPECT_EQ(below, (std::set<std::string>{"F", "a", "S", "c"}));
        below.clear();
        for (const auto& record : db.itemsAtOrBelow(c.from + " b")) below.insert(record.identifier);
        EXPECT_EQ(below, (std::set<std::string>{"s0", "x"}));
        // The old path must be vacant. In the case of Photos and photos this also shows that the
        // lookup tells upper from lower case.
        EXPECT_FALSE(db.itemAtPath(c.from + "/a"));
    }
}

TEST_F(HostStateDatabaseTest, ReadsManyRecordsAtOnceInTheOrderAsked) {
    // More than one statement's width, so the query runs in pieces of several widths.
    std::vector<std::string> asked;
    db->write([&](auto& t) {
        for (int i = 0; i < 75; ++i) {
            const std::string id = "n" + std::to_string(i);
            auto record = fileRecord(id, root, id, id);
            record.lastError = "error " + std::to_string(i);
            t.put(record);
            asked.push_back(id);
        }
    });
    // Reversed, with a seeded record put last, so the order asked for is neither the order of
    // insertion nor that of the identifiers. A query that returned rows in its own order would
    // fail.
    std::reverse(asked.begin(), asked.end());
    asked.insert(asked.begin() + 10, "missing");
    asked.push_back("f");
    const auto records = db->items(asked);
    // An unknown identifier is left out without a placeholder: 77 are asked for and 76 come back.
    // A caller therefore cannot pair results with its request by position.
    ASSERT_EQ(records.size(), asked.size() - 1);
    // The two indexes part at the missing identifier: i goes on past it while r stays, so the
    // later records are compared with the right request.
    for (std::size_t i = 0, r = 0; i < asked.size(); ++i) {
        if (asked[i] == "missing") continue;
        EXPECT_EQ(records[r++], *db->item(asked[i])) << asked[i];
    }
    EXPECT_TRUE(db->items({}).empty());
}

// A caller keeps records read at one generation while it stands: every change of what a read
// answers must change it, also one undone with its batch.
TEST_F(HostStateDatabaseTest, AnyWriteChangesTheGenerationAndReadsDoNot) {
    struct Case {
        const char* what;
        std::function<void()> act;
        bool changes;
    };
    const std::vector<Case> cases = {
        {"reads",
         [&] {
             EXPECT_TRUE(db->item("f"));
             EXPECT_EQ(db->items({"f", "A"}).size(), 2u);
             EXPECT_FALSE(db->allItems().empty());
         },
         false},
        {"a write", [&] { db->write([](auto& t) { t.put(fileRecord("g", root, "g", "g")); }); }, true},
        {"a refused write",
         [&] {
             // The refused write leaves the records as they were, yet it must count as a change.
             // Losing a cache for nothing is harmless, while keeping a stale one is not.
             EXPECT_THROW(db->write([](auto& t) { t.put(fileRecord("h", "missing", "h", "h")); }),
                          platform::foundation::Error);
         },
         true},
        {"a batch undone",
         [&] {
             const auto before = db->generation();
             EXPECT_THROW(db->batch([&] {
                 db->write([](auto& t) { t.put(fileRecord("lost", root, "lost", "lost")); });
                 EXPECT_NE(db->generation(), before);  // its record can be read already
                 throw std::runtime_error("killed");
             }),
                          std::runtime_error);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = db->generation();
        c.act();
        // For the undone batch this compares with the value from before it began. Going back to
        // that value would let the number be given out again, and a record read inside the batch
        // could then pass for current.
        EXPECT_EQ(db->generation() != before, c.changes);
    }
    // The undone batch: its record, read inside it, is gone.
    EXPECT_FALSE(db->item("lost"));
}

TEST_F(HostStateDatabaseTest, SortsItemsIntoDownloadsMaterialisedAndPending) {
    // Excluded items have no place on disk, so the path is cleared. The name holds a slash, which
    // is acceptable for a record without a path.
    auto excluded = fileRecord("x", root, "a/b", "");
    excluded.path.reset();
    excluded.excluded = true;
    excluded.excludedReason = "bad name";
    auto done = fileRecord("d", root, "d", "d");
    done.downloadedContentVersion = done.version.contentVersion;
    // The date is part of what was downloaded: a new date under the same version is new contents.
    auto dated = fileRecord("t", root, "t", "t");
    dated.contentModificationTimeNs = 1'700'000'000'123'456'789;
    // Taken after the date is set, so the tag covers it and the file counts as downloaded. The
    // next record does it the other way round: its date changes after the tag is taken, and it
    // needs a download again.
    dated.downloadedContentVersion = dated.contentTag();
    auto redated = fileRecord("u", root, "c", "c");
    redated.downloadedContentVersion = redated.contentTag();
    redated.contentModificationTimeNs = 5;
    auto empty = fileRecord("e", root, "e", "e");
    // An empty version that has been downloaded must still count as downloaded, so e is expected
    // among the materialised items and not among the downloads.
    empty.version.contentVersion.clear();
    empty.downloadedContentVersion = empty.contentTag();
    db->write([&](auto& t) {
        t.put(excluded);
        t.put(done);
        t.put(dated);
        t.put(redated);
        t.put(empty);
    });
    auto ids = [](const std::vector<fp::HostItemRecord>& records) {
        std::set<std::string> out;
        for (const auto& r : records) out.insert(r.identifier);
        return out;
    };
    auto downloads = db->itemsNeedingDownload();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0], *db->item("f"));  // whole records, in path order
    EXPECT_EQ(downloads[1], *db->item("u"));
    // Folders count as materialised, and so does u, whose copy is out of date but present. The
    // file f has no copy yet and x is excluded, so both are missing.
    EXPECT_EQ(ids(db->materializedItems()), (std::set<std::string>{"A", "B", "d", "t", "u", "e"}));
    EXPECT_EQ(ids(db->pendingItems()), (std::set<std::string>{"x"}));

    // Records enter and leave the pending list as their fields change.
    done.lastError = "refused";
    db->write([&](auto& t) { t.put(done); });
    EXPECT_EQ(ids(db->pendingItems()), (std::set<std::string>{"d", "x"}));
    done.lastError.clear();
    done.dirtyFields = fp::ItemFields(fp::ItemFields::contents);
    db->write([&](auto& t) { t.put(done); });
    EXPECT_EQ(ids(db->pendingItems()), (std::set<std::string>{"d", "x"}));
    done.dirtyFields = {};
    db->write([&](auto& t) { t.put(done); });
    EXPECT_EQ(ids(db->pendingItems()), (std::set<std::string>{"x"}));
}

TEST_F(HostStateDatabaseTest, AListingIsReadByRankInAnyOrderAndTellsWhichRecordsItLeftOut) {
    auto excluded = fileRecord("x", "B", "a/b", "");
    excluded.path.reset();
    excluded.excluded = true;
    db->write([&](auto& t) {
        t.put(excluded);
        t.put(fileRecord("z", root, "z", "z"));
    });
    // A listed item carries a parent and a name but no path, since the place of its parent may not
    // be known yet when it arrives.
    auto listed = [](const std::string& id, const std::string& parent, bool folder) {
        fp::HostStateDatabase::ListedItem item;
        item.identifier = id;
        item.parent = parent;
        item.name = id + " name";
        item.isFolder = folder;
        item.version = fp::ItemVersion{{std::byte{7}}, {}};
        item.size = 3;
        return item;
    };
    const auto b = listed("B", "A", true), c = listed("C", "B", true), g = listed("g", "C", false);
    // Children are added before their parents here. A listing accepts that, and the parents are
    // matched up when the links are read.
    db->write([&](auto& t) {
        t.addListed(g);
        t.addListed(b);
        t.addListed(c);
        t.addListed(listed("self", "self", false));
        t.addListed(b);  // listed again: it takes its last place
    });
    const auto links = db->listedLinks();
    // Five additions but four links, because the second addition of B replaces the first.
    ASSERT_EQ(links.size(), 4u);
    // In listing order: g, C, self, B; each with its parent's rank when the listing holds it.
    EXPECT_LT(links[0].rank, links[1].rank);
    EXPECT_LT(links[2].rank, links[3].rank);
    EXPECT_EQ(links[0].parentRank, links[1].rank);  // g in C
    EXPECT_EQ(links[1].parentRank, links[3].rank);  // C in B, found at its new place
    EXPECT_EQ(links[2].parentRank, links[2].rank);  // its own parent
    EXPECT_EQ(links[3].parentRank, std::nullopt);   // B in A, which only the records hold

    // Items come back in the order of the ranks given, and a rank that belongs to nothing is
    // skipped, so four ranks give three items.
    EXPECT_EQ(db->listedItems({links[3].rank, links[0].rank, links[3].rank + 100, links[1].rank}),
              (std::vector<fp::HostStateDatabase::ListedItem>{b, g, c}));
    EXPECT_TRUE(db->listedItems({}).empty());

    // B is listed; A and z at the top (x without a path counts as top too), f two levels down.
    std::vector<std::string> unlisted;
    for (const auto& record : db->unlistedItems()) unlisted.push_back(record.identifier);
    EXPECT_EQ(unlisted, (std::vector<std::string>{"A", "x", "z", "f"}));
}

// States that the schema lets in, one write at a time, but that no sync step may leave.
TEST_F(HostStateDatabaseTest, InvariantsCatchWhatTheSchemaLetsIn) {
    // Each step here must be accepted by write() and then reported by checkInvariants(), in
    // contrast to the steps that write() itself refuses.
    struct Case {
        const char* what;
        std::function<void(fp::HostStateDatabase::Transaction&)> step;
        std::string problem;
    };
    auto excluded = [](const std::string& id, const std::string& parent) {
        // The path is cleared because an excluded record with one would be refused by the write,
        // before the check under test could see it.
        auto record = folderRecord(id, parent, id, "");
        record.path.reset();
        record.excluded = true;
        return record;
    };
    const std::vector<Case> cases = {
        {"parents in a ring",
         [&](auto& t) {
             // p names q as its parent before q exists. The write still succeeds, as the parent is
             // looked for at its end and not at each put, and that is what makes a ring possible.
             t.put(excluded("p", "q"));
             t.put(excluded("q", "p"));
         },
         "never reach the root"},
        {"an item inside a file", [](auto& t) { t.put(fileRecord("g", "f", "g", "A/B/f.txt/g")); },
         "is in the file f"},
        {"a name no file can have", [](auto& t) { t.put(fileRecord("g", "B", "x/y", "A/B/x/y")); },
         "a name no file can have"},
        {"the root moved", [](auto& t) { t.put(folderRecord(root, root, "", "elsewhere")); },
         "the root item is not the root folder"},
        {"a path that is not the parent's and the name",
         [](auto& t) { t.put(fileRecord("g", "B", "g", "A/g")); }, "is at A/g, not A/B/g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder other;
        // A database per case, so a problem left by one step cannot be reported in another. The
        // check before the step shows that the seeded tree has no problem of its own.
        fp::HostStateDatabase broken(other.path() / "state.sqlite");
        broken.write([](auto& t) {
            t.put(folderRecord("A", root, "A", "A"));
            t.put(folderRecord("B", "A", "B", "A/B"));
            t.put(fileRecord("f", "B", "f.txt", "A/B/f.txt"));
        });
        ASSERT_TRUE(broken.checkInvariants().empty());
        broken.write(c.step);
        const auto problems = broken.checkInvariants();
        // One bad record may give several messages, so it is enough that one of them contains the
        // expected text. On failure the first message is printed.
        EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
            return p.find(c.problem) != std::string::npos;
        })) << (problems.empty() ? std::string("none") : problems.front());
    }
}

TEST_F(HostStateDatabaseTest, IsEmptyUntilAnythingButTheRootIsRecorded) {
    TemporaryFolder other;
    fp::HostStateDatabase fresh(other.path() / "state.sqlite");
    EXPECT_TRUE(fresh.isEmpty());
    // An anchor alone ends the emptiness, even with no item recorded, because it is progress that
    // a new start would lose.
    fresh.write([](auto& t) { t.setAnchor("workingSet", {std::byte{1}}); });
    EXPECT_FALSE(fresh.isEmpty());
    EXPECT_FALSE(db->isEmpty());
}

// A file that can never be used (damaged, or another program's) is told apart from one that may
// open later, and is moved aside whole, so a new state can take its place.
TEST(HostStateDatabaseFile, AFileThatIsDamagedOrNotOursIsUnusableAndMovedAsideWhole) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    };
    // Two thousand records make the file span many pages, so cutting it in half loses pages that
    // the database refers to. The state closes when this returns, before the caller touches the
    // file.
    auto ours = [](const std::filesystem::path& file) {
        fp::HostStateDatabase state(file);
        state.write([](auto& t) {
            for (int i = 0; i < 2000; ++i) {
                const std::string id = "item " + std::to_string(i);
                t.put(fileRecord(id, root, id, id));
            }
        });
    };
    const std::vector<Case> cases = {
        {"truncated",
         [&](const std::filesystem::path& file) {
             ours(file);
             std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
         }},
        {"garbage",
         [](const std::filesystem::path& file) {
             std::string bytes(64 << 10, '\0');
             // A fixed seed gives the same bytes in each run, so a failure can be repeated.
             std::mt19937 random(7);
             for (auto& c : bytes) c = static_cast<char>(random());
             std::ofstream(file, std::ios::binary) << bytes;
         }},
        {"our table with other columns",
         [](const std::filesystem::path& file) {
             SQLite::Database other(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
             other.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT)");
         }},
        {"another program's database",
         [](const std::filesystem::path& file) {
             SQLite::Database other(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
             other.exec("CREATE TABLE photos (id INTEGER PRIMARY KEY, title TEXT)");
         }},
        {"a folder in its place",
         [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        const auto file = folder.path() / "state.sqlite";
        // What an earlier damage left aside is replaced by this one's.
        std::ofstream(file.string() + ".damaged-wal") << "an earlier damage";
        c.make(file);
        // Opened for appending, which creates the file if it is absent and leaves the contents of
        // an existing one alone. Each case thus has a -wal file that moveAside() must deal with.
        std::ofstream(file.string() + "-wal", std::ios::app);
        try {
            fp::HostStateDatabase state(file);
            ADD_FAILURE() << "opened";
        } catch (const platform::foundation::Error& e) {
            EXPECT_TRUE(fp::HostStateDatabase::isUnusable(e)) << e.description();
        }
        const auto aside = fp::HostStateDatabase::moveAside(file);
        EXPECT_EQ(aside, folder.path() / "state.sqlite.damaged");
        EXPECT_TRUE(std::filesystem::exists(aside));
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
        // The earlier -wal may have been replaced or removed. If it is gone, the stream reads as
        // empty and the search finds nothing, which is accepted too.
        std::ifstream earlier(aside.string() + "-wal");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}).find("earlier"),
                  std::string::npos);
        // The path is free again, so opening it creates a new state: empty by isEmpty(), though
        // the root item is already there.
        fp::HostStateDatabase fresh(file);
        EXPECT_TRUE(fresh.isEmpty());
        EXPECT_TRUE(fresh.item(root));
    }
}

}  // namespace
