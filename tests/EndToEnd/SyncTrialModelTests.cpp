// The randomized two-sided test's model on small fixed trees, without a host: what a same-item
// pair may end with, how the folder is read against it, the rounds a seed draws, and how the
// service is walked while another client works on it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "SameItemPair.h"
#include "SyncTrialModel.h"
#include "SyncTrialPlan.h"
#include "TemporaryFolder.h"

namespace tessel::endtoend::trials {
namespace {

using Kind = SameItemPair::Kind;
using Timing = SameItemPair::Timing;
using Seen = SameItemPair::Seen;
using K = Operation::Kind;
namespace fs = std::filesystem;

// A tree of the folder: files with their bytes, folders as "/".
Tree disk(const std::map<std::string, std::string>& items) {
    Tree tree;
    for (const auto& [path, bytes] : items) tree[path] = bytes == "/" ? "/" : serviceDigest(bytes);
    return tree;
}

// Whether the operation acts at `path`, below it or above it. (A link's target is only what the
// link says: nothing acts on it.)
bool reaches(const Operation& operation, const std::string& path) {
    return !unrelated(operation.path, path) ||
           (!operation.target.empty() && operation.kind != K::replaceByLink &&
            !unrelated(operation.target, path));
}

ExpectedTree treeOf(const std::map<std::string, std::string>& items) {
    ExpectedTree tree;
    for (const auto& [path, bytes] : items) {
        if (bytes == "/")
            tree.addFolder(path);
        else
            tree.putFile(path, bytes);
    }
    return tree;
}

// What the folder must hold, read against `seen`: empty when it agrees, else what differs.
std::string check(const ExpectedTree& tree, const std::vector<Outcome>& outcomes, const Tree& seen) {
    const auto expected = expect(tree, {}, outcomes, seen);
    return expected.problems + treeDifferences(expected.disk, seen);
}

// Around every case: a folder and a file the pairs never touch, which must stay as they are.
const std::map<std::string, std::string> kAround = {{"P", "/"}, {"P/keep.txt", "kept"}, {"E", "/"}};

std::map<std::string, std::string> around(std::map<std::string, std::string> more) {
    more.insert(kAround.begin(), kAround.end());
    return more;
}

Outcome renamedEitherWay() {
    return {"rename/rename",
            {Alternative{treeOf({{"P/h.txt", "zero"}}).entries(), {}},
             Alternative{treeOf({{"P/g.txt", "zero"}}).entries(), {}}}};
}

TEST(SyncTrialModel, APairMayEndWithExactlyOneOfItsAlternatives) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> folder;
        bool agrees;
    };
    const Case cases[] = {
        {"the local name", around({{"P/h.txt", "zero"}}), true},
        {"the service's name", around({{"P/g.txt", "zero"}}), true},
        {"both names: a duplicate", around({{"P/h.txt", "zero"}, {"P/g.txt", "zero"}}), false},
        {"neither: still at the old name", around({{"P/f.txt", "zero"}}), false},
        {"gone", around({}), false},
        {"other contents at one name", around({{"P/g.txt", "changed"}}), false},
        {"a folder at one name", around({{"P/g.txt", "/"}}), false},
        {"right, but a file beside it lost", {{"P", "/"}, {"E", "/"}, {"P/g.txt", "zero"}}, false},
        {"right, and a stray copy beside it",
         around({{"P/g.txt", "zero"}, {"P/g (conflicted copy).txt", "zero"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto differences = check(treeOf(kAround), {renamedEitherWay()}, disk(c.folder));
        EXPECT_EQ(differences.empty(), c.agrees) << differences;
    }
}

TEST(SyncTrialModel, AnEditKeptAsAConflictCopyIsFoundBesideItsOriginalOnly) {
    // The service's edit at the name, the local one in a conflicted copy beside it; or the local
    // edit at its own new name.
    const Outcome outcome{"rename and edit on both sides",
                          {Alternative{treeOf({{"P/g.txt", "theirs"}}).entries(), {{"P/g.txt", "mine"}}},
                           Alternative{treeOf({{"P/g.txt", "theirs"}, {"P/h.txt", "mine"}}).entries(), {}}}};
    struct Case {
        const char* name;
        std::map<std::string, std::string> folder;
        bool agrees;
    };
    const Case cases[] = {
        {"the host's conflict name", around({{"P/g.txt", "theirs"}, {"P/g (conflicted copy).txt", "mine"}}),
         true},
        {"the extension's conflict name",
         around({{"P/g.txt", "theirs"}, {"P/g_conflict_2024-03-07_101500_server.txt", "mine"}}), true},
        {"its own file at the local name", around({{"P/g.txt", "theirs"}, {"P/h.txt", "mine"}}), true},
        {"the local edit lost", around({{"P/g.txt", "theirs"}}), false},
        {"the service's edit lost", around({{"P/g (conflicted copy).txt", "mine"}}), false},
        {"the copy holding the service's bytes",
         around({{"P/g.txt", "theirs"}, {"P/g (conflicted copy).txt", "theirs"}}), false},
        {"the copy under a plain name", around({{"P/g.txt", "theirs"}, {"P/g copy.txt", "mine"}}), false},
        {"the copy in another folder", around({{"P/g.txt", "theirs"}, {"E/g (conflicted copy).txt", "mine"}}),
         false},
        {"two copies",
         around({{"P/g.txt", "theirs"},
                 {"P/g (conflicted copy).txt", "mine"},
                 {"P/g (conflicted copy 2).txt", "mine"}}),
         false},
        {"a copy besides the local file",
         around({{"P/g.txt", "theirs"}, {"P/h.txt", "mine"}, {"P/g (conflicted copy).txt", "mine"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto differences = check(treeOf(kAround), {outcome}, disk(c.folder));
        EXPECT_EQ(differences.empty(), c.agrees) << differences;
    }
}

TEST(SyncTrialModel, WhatAPairLeftJoinsTheTreeWithItsBytes) {
    const Outcome outcome{"edit/edit",
                          {Alternative{treeOf({{"P/f.txt", "theirs"}}).entries(), {{"P/f.txt", "mine"}}}}};
    const auto folder = disk(around({{"P/f.txt", "theirs"}, {"P/f (conflicted copy).txt", "mine"}}));
    const auto expected = expect(treeOf(kAround), {}, {outcome}, folder);
    ASSERT_EQ(expected.problems, "");
    EXPECT_EQ(expected.disk, folder);
    EXPECT_EQ(expected.service, folder);
    ASSERT_EQ(expected.found.size(), 2u);
    EXPECT_EQ(expected.found.at("P/f.txt").bytes(), "theirs");
    EXPECT_EQ(expected.found.at("P/f (conflicted copy).txt").bytes(), "mine");
}

// A pair made on fixed items: the file P/f.txt ("zero"), or the folder P/o holding a.txt and
// b.txt, with the file P/x.txt and the folders E and Q beside it.
ExpectedTree fixtureTree() {
    return treeOf({{"P", "/"},
                   {"P/f.txt", "zero"},
                   {"P/o", "/"},
                   {"P/o/a.txt", "alpha"},
                   {"P/o/b.txt", "bravo"},
                   {"P/x.txt", "x-ray"},
                   {"E", "/"},
                   {"Q", "/"}});
}

// The items of a pair: the file or the folder, the other item, where the folder's rename or move
// takes its item and where the service's takes its.
PairFixture items(std::string item, std::string other = {}, std::string localTarget = {},
                  std::string remoteTarget = {}) {
    PairFixture fixture;
    fixture.item = std::move(item);
    fixture.other = std::move(other);
    fixture.localTarget = std::move(localTarget);
    fixture.remoteTarget = std::move(remoteTarget);
    return fixture;
}

SameItemPair pairOf(Kind kind, PairFixture fixture, Operation::Kind localEdit = K::overwrite) {
    fixture.localEdit = localEdit;
    fixture.localBytes = localEdit == K::append ? " and more" : "mine";
    fixture.remoteBytes = "theirs";
    auto pair = makeSameItemPair(kind, Timing::atOnce, fixtureTree(), fixture);
    // Made as planned, neither side seeing the other's.
    pair.localMade = pair.local.size();
    return pair;
}

// The first of the alternatives as a folder would show it, copies named by the host's rule.
std::map<std::string, std::string> shown(const Alternative& alternative) {
    std::map<std::string, std::string> folder;
    for (const auto& [path, entry] : alternative.entries) folder[path] = entry.folder ? "/" : entry.bytes();
    for (const auto& copy : alternative.copies) {
        const auto name = nameOf(copy.original);
        const auto dot = name.rfind('.');
        folder[join(parentOf(copy.original), name.substr(0, dot) + " (conflicted copy)" + name.substr(dot))] =
            copy.bytes;
    }
    return folder;
}

TEST(SameItemPair, EachKindEndsAsItsRowSays) {
    struct Case {
        const char* name;
        Kind kind;
        PairFixture fixture;
        Operation::Kind localEdit;
        // Each alternative as the folder shows it (copies under the host's name).
        std::vector<std::map<std::string, std::string>> endings;
    };
    const Case cases[] = {
        {"rename, edit: the edit at the new name",
         Kind::localRenameRemoteEdit,
         items("P/f.txt", "", "P/h.txt"),
         K::overwrite,
         {{{"P/h.txt", "theirs"}}}},
        {"edit by appending, edit: the service's at the name, the local one beside it",
         Kind::editEdit,
         items("P/f.txt"),
         K::append,
         {{{"P/f.txt", "theirs"}, {"P/f (conflicted copy).txt", "zero and more"}}}},
        {"delete, edit: the edit comes back",
         Kind::localDeleteRemoteEdit,
         items("P/f.txt"),
         K::overwrite,
         {{{"P/f.txt", "theirs"}}}},
        {"edit, delete: the edit stays",
         Kind::localEditRemoteDelete,
         items("P/f.txt"),
         K::editorSave,
         {{{"P/f.txt", "mine"}}}},
        {"delete, delete: gone", Kind::deleteDelete, items("P/f.txt"), K::overwrite, {{}}},
        {"edit, move: the edit at the new place",
         Kind::localEditRemoteMove,
         items("P/f.txt", "", "", "E/f.txt"),
         K::overwrite,
         {{{"E/f.txt", "mine"}}}},
        {"rename, move: either place, or the new name in the new folder",
         Kind::localRenameRemoteMove,
         items("P/f.txt", "", "P/h.txt", "E/f.txt"),
         K::overwrite,
         {{{"P/h.txt", "zero"}}, {{"E/f.txt", "zero"}}, {{"E/h.txt", "zero"}}}},
        {"move, move: either place",
         Kind::moveMove,
         items("P/f.txt", "", "Q/f.txt", "E/f.txt"),
         K::overwrite,
         {{{"Q/f.txt", "zero"}}, {{"E/f.txt", "zero"}}}},
        {"delete, rename: gone, or at the new name",
         Kind::localDeleteRemoteRenameOrMove,
         items("P/f.txt", "", "", "P/g.txt"),
         K::overwrite,
         {{}, {{"P/g.txt", "zero"}}}},
        {"delete, rename and edit: the edit at the new name",
         Kind::localDeleteRemoteRenameEdit,
         items("P/f.txt", "", "", "P/g.txt"),
         K::overwrite,
         {{{"P/g.txt", "theirs"}}}},
        {"move and edit, edit",
         Kind::localRenameOrMoveEditRemoteEdit,
         items("P/f.txt", "", "E/f.txt"),
         K::overwrite,
         {{{"E/f.txt", "theirs"}, {"E/f (conflicted copy).txt", "mine"}},
          {{"P/f.txt", "theirs"}, {"E/f.txt", "mine"}},
          {{"P/f.txt", "theirs"}, {"P/f (conflicted copy).txt", "mine"}}}},
        {"folder renamed here, edit in it on the service",
         Kind::localFolderRenameOrMoveRemoteEdit,
         items("P/o", "P/o/a.txt", "P/o2"),
         K::overwrite,
         {{{"P/o2", "/"}, {"P/o2/a.txt", "theirs"}, {"P/o2/b.txt", "bravo"}}}},
        {"folder deleted on the service, edit in it here",
         Kind::remoteFolderDeleteLocalEdit,
         items("P/o", "P/o/a.txt"),
         K::append,
         {{{"P/o", "/"}, {"P/o/a.txt", "alpha and more"}}}},
        {"folder moved on the service, a file moved into it here",
         Kind::remoteFolderRenameOrMoveLocalMoveIn,
         items("P/o", "P/x.txt", "P/o/x.txt", "Q/o"),
         K::overwrite,
         {{{"Q/o", "/"}, {"Q/o/a.txt", "alpha"}, {"Q/o/b.txt", "bravo"}, {"Q/o/x.txt", "x-ray"}}}},
        {"folder deleted here, a file moved into it on the service: kept",
         Kind::localFolderDeleteRemoteMoveIn,
         items("P/o", "P/x.txt", "", "P/o/x.txt"),
         K::overwrite,
         {{{"P/o", "/"}, {"P/o/x.txt", "x-ray"}}, {{"P/x.txt", "x-ray"}}}},
        {"folder deleted on the service, a file moved out of it here: kept or gone",
         Kind::remoteFolderDeleteLocalMoveOut,
         items("P/o", "P/o/a.txt", "E/a.txt"),
         K::overwrite,
         {{{"E/a.txt", "alpha"}}, {}}},
        {"folders into each other: the service's move stands",
         Kind::foldersIntoEachOther,
         items("P/o", "Q", "Q/o", "P/o/Q"),
         K::overwrite,
         {{{"P/o", "/"}, {"P/o/a.txt", "alpha"}, {"P/o/b.txt", "bravo"}, {"P/o/Q", "/"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pair = pairOf(c.kind, c.fixture, c.localEdit);
        const auto outcome = pair.outcome();
        ASSERT_EQ(outcome.alternatives.size(), c.endings.size());
        for (std::size_t i = 0; i < c.endings.size(); ++i) {
            EXPECT_EQ(shown(outcome.alternatives[i]), c.endings[i]) << i;
            // Each is read back from a folder that shows it, with the items beside left as they were.
            auto folder = c.endings[i];
            ExpectedTree rest = fixtureTree();
            for (const auto& path : pair.before.entries()) rest.remove(path.first);
            for (const auto& [path, entry] : rest.entries())
                folder[path] = entry.folder ? "/" : entry.bytes();
            const auto differences = check(rest, {outcome}, disk(folder));
            EXPECT_EQ(differences, "") << i;
        }
    }
}

// A file the service deleted and the folder keeps goes up again as a new item, which an empty file
// never does: kept here, it is the folder's alone.
TEST(SameItemPair, AnEmptyFileKeptHereOverTheServicesDeletionIsTheFoldersAlone) {
    auto tree = fixtureTree();
    tree.putFile("P/f.txt", "");
    auto fixture = items("P/f.txt", "", "E/f.txt");
    fixture.localBytes = "mine";
    const auto moved = makeSameItemPair(Kind::localRenameOrMoveRemoteDelete, Timing::atOnce, tree, fixture);
    ASSERT_EQ(moved.concurrent.size(), 2u);
    const auto& kept = moved.concurrent[1].entries.at("E/f.txt");
    EXPECT_TRUE(kept.localOnly);
    EXPECT_EQ(kept.bytes(), "");
    // Found in the folder, it is expected there and not on the service.
    ExpectedTree rest = tree;
    for (const auto& [path, entry] : moved.before.entries()) rest.remove(path);
    auto folder = rest.disk();
    folder["E/f.txt"] = serviceDigest("");
    Outcome outcome{"moved here, deleted there", moved.concurrent};
    const auto expectation = expect(rest, {}, {outcome}, folder);
    EXPECT_EQ(expectation.problems, "");
    EXPECT_EQ(expectation.disk.count("E/f.txt"), 1u);
    EXPECT_EQ(expectation.service.count("E/f.txt"), 0u);

    fixture = items("P/f.txt");
    fixture.localEdit = K::overwrite;
    fixture.localBytes = "";
    tree.putFile("P/f.txt", "zero");
    const auto emptied = makeSameItemPair(Kind::localEditRemoteDelete, Timing::atOnce, tree, fixture);
    EXPECT_TRUE(emptied.concurrent.at(0).entries.at("P/f.txt").localOnly);
    fixture.localBytes = "mine";
    const auto edited = makeSameItemPair(Kind::localEditRemoteDelete, Timing::atOnce, tree, fixture);
    EXPECT_FALSE(edited.concurrent.at(0).entries.at("P/f.txt").localOnly);

    // Moved here out of a folder the service deleted with it.
    tree.putFile("P/o/a.txt", "");
    const auto movedOut = makeSameItemPair(Kind::remoteFolderDeleteLocalMoveOut, Timing::atOnce, tree,
                                           items("P/o", "P/o/a.txt", "E/a.txt"));
    EXPECT_TRUE(movedOut.concurrent.at(0).entries.at("E/a.txt").localOnly);
}

TEST(SameItemPair, WhatTheFolderShowedDecidesBetweenTheTableAndOneAfterTheOther) {
    // The folder edits by appending; the service edits, or renames.
    auto edited = pairOf(Kind::editEdit, items("P/f.txt"), K::append);
    EXPECT_EQ(edited.remotePaths(), std::vector<std::string>{"P/f.txt"});
    EXPECT_EQ(edited.remoteBefore(), disk({{"P/f.txt", "zero"}}));
    EXPECT_EQ(edited.remoteAfter(), disk({{"P/f.txt", "theirs"}}));

    struct Case {
        const char* name;
        SameItemPair pair;
        Seen seen;
        std::size_t localMade;
        std::vector<std::map<std::string, std::string>> endings;
    };
    const auto renamed = pairOf(Kind::localEditRemoteRename, items("P/f.txt", "", "", "P/g.txt"));
    const auto movedIn =
        pairOf(Kind::localFolderDeleteRemoteMoveIn, items("P/o", "P/x.txt", "", "P/o/x.txt"), K::overwrite);
    const Case cases[] = {
        {"neither saw the other: the table",
         edited,
         Seen::none,
         1,
         {{{"P/f.txt", "theirs"}, {"P/f (conflicted copy).txt", "zero and more"}}}},
        {"the folder's append came after the service's edit: added to it",
         edited,
         Seen::all,
         1,
         {{{"P/f.txt", "theirs and more"}}}},
        {"the folder showed part of the change: the service's alone",
         edited,
         Seen::part,
         0,
         {{{"P/f.txt", "theirs"}}}},
        {"renamed before the folder's edit, which found nothing",
         renamed,
         Seen::all,
         0,
         {{{"P/g.txt", "zero"}}}},
        {"the folder deleted what it saw moved in: gone with it", movedIn, Seen::all, 1, {{}}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.pair.seen = c.seen;
        c.pair.localMade = c.localMade;
        const auto outcome = c.pair.outcome();
        ASSERT_EQ(outcome.alternatives.size(), c.endings.size());
        for (std::size_t i = 0; i < c.endings.size(); ++i)
            EXPECT_EQ(shown(outcome.alternatives[i]), c.endings[i]);
    }
}

TEST(SameItemPair, ThePathsKeptClearHoldEveryPlaceItMayEndAt) {
    const auto pair = pairOf(Kind::localRenameRemoteMove, items("P/f.txt", "", "P/h.txt", "E/f.txt"));
    const auto paths = pair.paths();
    for (const char* path : {"P/f.txt", "P/h.txt", "E/f.txt", "E/h.txt"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
}

// The tree a round leaves when every pair ends as its first alternative says.
ExpectedTree settled(const RoundPlan& plan) {
    ExpectedTree tree = plan.expected;
    std::vector<ExpectedConflictCopy> copies = plan.conflictCopies;
    for (const auto& pair : plan.pairs) {
        const auto& alternative = pair.concurrent.front();
        for (const auto& [path, entry] : alternative.entries) tree.put(path, entry);
        copies.insert(copies.end(), alternative.copies.begin(), alternative.copies.end());
    }
    for (const auto& copy : copies) {
        int n = 1;
        auto name = [&] {
            return join(parentOf(copy.original),
                        nameOf(copy.original) + " (conflicted copy " + std::to_string(n) + ")");
        };
        while (tree.contains(name())) ++n;
        tree.putFile(name(), copy.bytes);
    }
    return tree;
}

// Any seed makes every kind of pair with each timing within 200 rounds (tried on many; one here,
// since drawing the bytes of 200 rounds takes a while in a sanitizer build).
TEST(TrialPlanner, ASeedRepeatsItsRoundsAndTwoHundredMakeEveryPairWithEachTiming) {
    TrialPlanner planner(1);
    TrialPlanner again(1);
    ExpectedTree tree;
    std::set<std::pair<Kind, Timing>> made;
    int pairRounds = 0;
    for (int number = 1; number <= 200; ++number) {
        const auto plan = planner.next(number, tree);
        ASSERT_EQ(again.next(number, tree).describe(), plan.describe()) << "round " << number;
        for (const auto& pair : plan.pairs) {
            made.emplace(pair.kind, pair.timing);
            // Each pair's items are the pair's alone: no other operation of the round reaches them.
            for (const auto& operation : plan.operations)
                for (const auto& path : pair.paths())
                    EXPECT_FALSE(reaches(operation, path))
                        << "round " << number << ": " << operation.describe() << " reaches " << path;
        }
        pairRounds += !plan.pairs.empty();
        tree = settled(plan);
    }
    EXPECT_EQ(made.size(), SameItemPair::kKinds * SameItemPair::kTimings);
    // About a quarter of the rounds.
    EXPECT_GT(pairRounds, 30);
    EXPECT_LT(pairRounds, 75);
}

// A folder removed here keeps on the service what this computer cannot hold, in the folders above
// it; the service's removal of the last such item takes the kept folders with it (the user's
// removal is sent), and a file the service adds to a kept folder brings it back here.
TEST(SyncTrialModel, AFolderRemovedHereKeepsWhatThisComputerCannotHold) {
    const std::string longName(256, 'x');
    auto made = [&] {
        ExpectedTree tree = treeOf({{"Box", "/"},
                                    {"Box/short.txt", "short"},
                                    {"Box/sub", "/"},
                                    {"Box/sub/mine.txt", "mine"},
                                    {"Other", "/"}});
        Operation unheld;
        unheld.side = Side::remote;
        unheld.path = "Box/sub/" + longName;
        unheld.bytes = "long";
        applyOperation(tree, unheld);
        unheld.kind = K::createFolder;
        unheld.path = "Box/" + longName + "d";
        applyOperation(tree, unheld);
        unheld.kind = K::createFile;
        unheld.path = "Box/" + longName + "d/inner.txt";
        unheld.bytes = "inner";
        applyOperation(tree, unheld);
        Operation removed;
        removed.kind = K::remove;
        removed.path = "Box";
        applyOperation(tree, removed);
        return tree;
    };
    const auto tree = made();
    EXPECT_EQ(tree.disk(), disk({{"Other", "/"}}));
    EXPECT_EQ(tree.service(), disk({{"Box", "/"},
                                    {"Box/sub", "/"},
                                    {"Box/sub/" + longName, "long"},
                                    {"Box/" + longName + "d", "/"},
                                    {"Box/" + longName + "d/inner.txt", "inner"},
                                    {"Other", "/"}}));
    EXPECT_TRUE(tree.kept("Box") && tree.kept("Box/sub") && !tree.kept("Box/" + longName + "d"));

    auto after = [&](Operation operation) {
        auto changed = made();
        operation.side = Side::remote;
        applyOperation(changed, operation);
        return changed;
    };
    Operation gone;
    gone.kind = K::remove;
    gone.path = "Box/sub/" + longName;
    EXPECT_EQ(after(gone).service(), disk({{"Box", "/"},
                                           {"Box/" + longName + "d", "/"},
                                           {"Box/" + longName + "d/inner.txt", "inner"},
                                           {"Other", "/"}}));
    gone.path = "Box/" + longName + "d";
    const auto both = [&] {
        auto changed = after(gone);
        Operation last;
        last.side = Side::remote;
        last.kind = K::remove;
        last.path = "Box/sub/" + longName;
        applyOperation(changed, last);
        return changed;
    }();
    EXPECT_EQ(both.service(), disk({{"Other", "/"}}));

    Operation added;
    added.path = "Box/theirs.txt";
    added.bytes = "theirs";
    EXPECT_EQ(after(added).disk(), disk({{"Box", "/"}, {"Box/theirs.txt", "theirs"}, {"Other", "/"}}));
    added.path = "Box/" + longName + ".txt";
    EXPECT_EQ(after(added).disk(), disk({{"Other", "/"}}));
}

// Within a round the folder's operations find what they act on whatever the host did yet: an
// item the folder showed when the round began or one its own earlier operations made. A file the
// service puts in a kept folder brings that folder back only once the host made it here.
TEST(TrialPlanner, TheFoldersOperationsActOnlyOnWhatTheFolderShows) {
    const std::string longName(256, 'x');
    // A shown folder holding kept folders (removed here, kept on the service for a name this
    // computer cannot hold), where the service's additions bring them back.
    ExpectedTree before = treeOf({{"Box", "/"}, {"Box/mine.txt", "mine"}});
    for (const char* kept : {"Box/k1", "Box/k2", "Box/k3", "Box/k4"}) {
        before.addFolder(kept);
        before.addFolder(std::string(kept) + "/sub");
        Operation unheld;
        unheld.side = Side::remote;
        unheld.path = std::string(kept) + "/sub/" + longName;
        unheld.bytes = "long";
        applyOperation(before, unheld);
        Operation removed;
        removed.kind = K::remove;
        removed.path = kept;
        applyOperation(before, removed);
    }
    ASSERT_TRUE(before.kept("Box/k1") && before.kept("Box/k1/sub"));
    int broughtBack = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        TrialPlanner planner(seed, LeftOut::parse("sameitem,conflicts"));
        const auto plan = planner.next(2, before);
        // The folder as the round's own operations leave it, before the host brings anything.
        ExpectedTree here = before;
        bool remoteBroughtBack = false;
        for (const auto& operation : plan.operations) {
            if (operation.side == Side::remote) {
                remoteBroughtBack |= operation.kind == K::createFile &&
                                     before.kept(parentOf(operation.path)) &&
                                     holdableHere(nameOf(operation.path));
                continue;
            }
            const bool makes = operation.kind == K::createFile || operation.kind == K::createFolder ||
                               operation.kind == K::copyTree || operation.kind == K::unpackTree;
            const auto expectedShown =
                operation.kind == K::putBack ? ExpectedTree::Shown::link : ExpectedTree::Shown::item;
            if (makes) {
                EXPECT_EQ(here.shown(parentOf(operation.path)), ExpectedTree::Shown::item)
                    << "seed " << seed << ": " << operation.describe();
            } else {
                EXPECT_EQ(here.shown(operation.path), expectedShown)
                    << "seed " << seed << ": " << operation.describe();
            }
            if (operation.kind == K::rename || operation.kind == K::move) {
                EXPECT_EQ(here.shown(parentOf(operation.target)), ExpectedTree::Shown::item)
                    << "seed " << seed << ": " << operation.describe();
            }
            applyOperation(here, operation);
        }
        broughtBack += remoteBroughtBack;
    }
    // The case itself came: the service brought kept folders back within the rounds drawn.
    EXPECT_GT(broughtBack, 0);
}

// An item replaced here by a link: the folder shows the link, the service keeps the item with what
// another device adds to it, and once it is put back the folder shows all of it.
TEST(SyncTrialModel, AnItemReplacedByALinkStaysOnTheServiceUntilItIsPutBack) {
    ExpectedTree tree = treeOf({{"d", "/"}, {"d/a.txt", "alpha"}, {"f.txt", "eff"}});
    Operation linked;
    linked.kind = K::replaceByLink;
    linked.path = "d";
    linked.aside = "taken away 1";
    linked.outside = true;
    applyOperation(tree, linked);
    linked.path = "f.txt";
    linked.aside = "taken away 2";
    applyOperation(tree, linked);
    Operation added;
    added.side = Side::remote;
    added.path = "d/new.txt";
    added.bytes = "new";
    applyOperation(tree, added);
    EXPECT_EQ(tree.disk(), (Tree{{"d", "link"}, {"f.txt", "link"}}));
    EXPECT_EQ(tree.service(),
              disk({{"d", "/"}, {"d/a.txt", "alpha"}, {"d/new.txt", "new"}, {"f.txt", "eff"}}));
    EXPECT_FALSE(tree.ordinary("d/a.txt"));
    EXPECT_FALSE(tree.ordinary(""));

    Operation back;
    back.kind = K::putBack;
    back.path = "d";
    back.aside = "taken away 1";
    applyOperation(tree, back);
    auto shown = disk({{"d", "/"}, {"d/a.txt", "alpha"}, {"d/new.txt", "new"}});
    shown["f.txt"] = "link";
    EXPECT_EQ(tree.disk(), shown);
}

// The checks walk the service while the host works on it: a folder listed in its parent and gone
// when its own listing is asked (the service answers 404) makes the walk look again once the
// account changed, not fail; when nothing changed, the walk's failure stands.
TEST(SyncTrialModel, AWalkOfTheServiceMeetingAFolderGoneLooksAgainOnceTheAccountChanged) {
    test::FakeService fake;
    ServiceClient service(fake);
    const auto box = service.folder(service.rootId(), "Box");
    service.upload(box, "a.txt", "alpha");
    service.upload(service.folder(box, "sub"), "b.txt", "beta");
    const auto whole = service.tree();
    auto goneOnce = [&] {
        fake.addFault({{"method", "GET"},
                       {"path", "/item/" + std::to_string(box) + "/children$"},
                       {"status", 404},
                       {"body", R"({"message":"no such item","status":404})"}});
    };
    goneOnce();
    int looks = 0;
    EXPECT_EQ(service.tree([&] {
        ++looks;
        return true;
    }),
              whole);
    EXPECT_EQ(looks, 1);
    goneOnce();
    EXPECT_THROW(service.tree([] { return false; }), ServiceClient::NotFound);
}

// The checks read the folder while the host writes in it: a folder that goes between the walk's
// listing and its look inside, or a file between its listing and its reading, makes the walk look
// again, rather than end there and show everything it had not reached as missing.
TEST(SyncTrialModel, AWalkOfTheFolderWhileItChangesShowsAllThatStaysPut) {
    tessel::testing::TemporaryFolder folder;
    const fs::path root = folder.path();
    Tree steady;
    for (const char* name : {"a", "m", "z"}) {
        fs::create_directory(root / name);
        steady[name] = "/";
        for (int i = 0; i < 20; ++i) {
            const std::string file = std::string(name) + "/" + std::to_string(i) + ".txt";
            std::ofstream(root / file) << file;
            steady[file] = serviceDigest(file);
        }
    }
    fs::create_directories(root / "moving" / "inner");
    std::ofstream(root / "moving" / "inner" / "f.txt") << "f";
    // A burst of writes as each walk starts, as the host makes them: the walk may meet it, and
    // a look again after it finds the folder still.
    std::atomic<bool> stop{false};
    std::atomic<int> walks{0};
    std::thread writer([&] {
        std::error_code error;
        for (int burst = 0; !stop; ++burst) {
            while (walks <= burst && !stop) std::this_thread::yield();
            for (int i = 0; i < 5; ++i) {
                fs::rename(root / "moving", root / "moved", error);
                fs::rename(root / "moved", root / "moving", error);
            }
        }
    });
    std::string missed;
    for (int walk = 0; missed.empty() && walk < 300; ++walk) {
        ++walks;
        try {
            const auto tree = folderTree(root);
            for (const auto& [path, digest] : steady)
                if (auto found = tree.find(path); found == tree.end() || found->second != digest) {
                    missed = "walk " + std::to_string(walk) + " missed " + path;
                    break;
                }
        } catch (const std::exception& e) {
            missed = "walk " + std::to_string(walk) + ": " + e.what();
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(missed, "");
}

// A folder put back in place of its link shows what it held when it was taken away: what the
// service added to it meanwhile comes down only once the host sees it back, which the round's
// operations cannot wait for. No later operation of its round reaches the folder, or one above it.
TEST(TrialPlanner, NothingLaterInItsRoundReachesAFolderPutBack) {
    int putBack = 0;
    // (Seeds that, drawn without the rule, reached one within these rounds.)
    for (const std::uint64_t seed : {1u, 18u, 26u}) {
        TrialPlanner planner(seed);
        ExpectedTree tree;
        for (int number = 1; number <= 30; ++number) {
            const auto plan = planner.next(number, tree);
            std::vector<std::string> folders;
            for (const auto& operation : plan.operations) {
                for (const auto& folder : folders)
                    EXPECT_FALSE(reaches(operation, folder))
                        << "seed " << seed << ", round " << number << ": " << operation.describe()
                        << " reaches " << folder;
                if (const auto* entry = tree.find(operation.path);
                    operation.kind == K::putBack && entry && entry->folder)
                    folders.push_back(operation.path);
            }
            putBack += static_cast<int>(folders.size());
            tree = settled(plan);
        }
    }
    EXPECT_GT(putBack, 0);
}

TEST(TrialPlanner, SameItemPairsCanBeLeftOut) {
    EXPECT_TRUE(LeftOut::parse("kills,sameitem").sameItem);
    EXPECT_EQ(LeftOut::parse("sameitem").describe(), "sameitem");
    TrialPlanner planner(3, LeftOut::parse("sameitem"));
    ExpectedTree tree;
    for (int number = 1; number <= 60; ++number) {
        const auto plan = planner.next(number, tree);
        EXPECT_TRUE(plan.pairs.empty()) << "round " << number;
        tree = settled(plan);
    }
}

// What a round made, by the names TESSEL_SYNC_WITHOUT gives the odd kinds.
std::set<std::string> oddKindsOf(const RoundPlan& plan) {
    std::set<std::string> kinds;
    if (plan.unreadable) kinds.insert("unreadable");
    for (const auto& operation : plan.operations) {
        if (operation.tool || operation.kind == K::copyTree || operation.kind == K::unpackTree)
            kinds.insert("tools");
        if (operation.kind == K::replaceByFolder || operation.kind == K::replaceByFile)
            kinds.insert("replace");
        if (operation.kind == K::replaceByLink || operation.kind == K::putBack) kinds.insert("links");
        if (!holdableHere(nameOf(operation.path))) kinds.insert("unholdable");
    }
    return kinds;
}

// Within 200 rounds a seed makes every odd kind, and leaving kinds out leaves them out.
TEST(TrialPlanner, TwoHundredRoundsMakeEveryOddKindAndEachCanBeLeftOut) {
    const std::set<std::string> all{"tools", "replace", "links", "unholdable", "unreadable"};
    for (const auto* without : {"", "tools,replace", "links,unholdable,unreadable"}) {
        SCOPED_TRACE(without);
        TrialPlanner planner(5, LeftOut::parse(without));
        ExpectedTree tree;
        std::set<std::string> made;
        // (Fewer rounds where kinds are left out: the point there is what does not come.)
        const int rounds = std::string(without).empty() ? 200 : 100;
        for (int number = 1; number <= rounds; ++number) {
            const auto plan = planner.next(number, tree);
            for (const auto& kind : oddKindsOf(plan)) made.insert(kind);
            tree = settled(plan);
        }
        if (std::string(without).empty()) {
            EXPECT_EQ(made, all);
            continue;
        }
        for (const auto& kind : made) EXPECT_EQ(std::string(without).find(kind), std::string::npos) << kind;
        EXPECT_FALSE(made.empty());
    }
    EXPECT_EQ(LeftOut::parse("calm,unreadable,links").describe(), "links,unreadable,calm");
    EXPECT_THROW(LeftOut::parse("link"), std::invalid_argument);
}

}  // namespace
}  // namespace tessel::endtoend::trials
