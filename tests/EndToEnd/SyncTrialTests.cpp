// The randomized two-sided test: the real lumora-extension keeps a folder in step with the local
// fake service while seeded rounds of operations are made on both sides (the folder through the
// file system and the tools users use: cp -a, tar -x, mv, sed -i; the service through its REST API
// as another device would), the host is killed (SIGKILL) at random moments, the service answers
// the host with faults (429 with Retry-After, 500, 503, cut transfers), conflicts are made while the
// host is down, and single items are changed on both sides (SameItemPair). Odd states come too:
// a file replaced by a folder of its name and the reverse, an item replaced here by a link and
// later put back, names from the service this computer cannot hold, a folder made unreadable here
// for a round. After every round the test waits until the host has settled (it asks the host on
// the bus; never a sleep) and compares the tree the round must end with (SyncTrialPlan) with the
// folder and with the service: converged, nothing lost, nothing twice, no conflict copy where no
// conflict was made, nothing written outside the folder, the host alive and its state sound; and
// after some rounds (every round in long runs), that the host stays calm over a quiet window.
//
// TESSEL_SYNC_SEED repeats a run, TESSEL_SYNC_ROUNDS sets its rounds; a failure prints the seed,
// the round, its operations, the differences of the three trees and where the host's log is
// kept (TESSEL_SYNC_LOG_DIR, or the working folder). scripts/sync-trials runs many long ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SyncTrial.h"

namespace tessel::endtoend::trials {
namespace {

std::uint64_t seedFromEnvironment() {
    if (const char* text = std::getenv("TESSEL_SYNC_SEED")) return std::strtoull(text, nullptr, 10);
    return (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
}

int roundsFromEnvironment(int fallback) {
    if (const char* text = std::getenv("TESSEL_SYNC_ROUNDS")) return std::max(1, std::atoi(text));
    return fallback;
}

// The suite's share: a few short runs (the long ones are scripts/sync-trials'), each in a session
// of its own: fixed seeds, and a fresh seed each time, printed. Each run is cut at a time limit
// below the suite's timeout of a test, so a round that never settles is still reported.
constexpr int kSuiteRounds = 6;
constexpr std::chrono::seconds kSuiteTimeLimit{120};
// Calm: the extension polls every 30 s while the user is active, so any quiet window shorter than
// that holds one poll at most. The suite looks over 3 s after a quarter of its rounds, drawn from the
// seed (a few seconds a run); long runs over 5 s after every round.
constexpr std::chrono::seconds kSuiteCalmWindow{3};
constexpr double kSuiteCalmShare = 0.25;
constexpr std::chrono::seconds kLongCalmWindow{5};

std::string suiteRun(std::uint64_t seed, int rounds, LeftOut leftOut = {}) {
    SyncTrial trial(seed, rounds, leftOut);
    trial.setTimeLimit(kSuiteTimeLimit);
    trial.setCalm(kSuiteCalmWindow, kSuiteCalmShare);
    return trial.run();
}

std::string longRun(std::uint64_t seed, int rounds, LeftOut leftOut) {
    SyncTrial trial(seed, rounds, leftOut);
    trial.setCalm(kLongCalmWindow, 1);
    return trial.run();
}

TEST(SyncTrial, RandomRoundsOnBothSidesConvergeWithAFreshSeed) {
    const auto seed = seedFromEnvironment();
    RecordProperty("seed", std::to_string(seed));
    const char* without = std::getenv("TESSEL_SYNC_WITHOUT");
    const auto leftOut = LeftOut::parse(without ? without : "");
    // A run asked for by its rounds (scripts/sync-trials) takes as long as it needs.
    const auto failure = std::getenv("TESSEL_SYNC_ROUNDS")
                             ? longRun(seed, roundsFromEnvironment(kSuiteRounds), leftOut)
                             : suiteRun(seed, kSuiteRounds, leftOut);
    EXPECT_TRUE(failure.empty()) << failure;
}

TEST(SyncTrial, RandomRoundsOnBothSidesConvergeWithSeed1) {
    const auto failure = suiteRun(1, kSuiteRounds);
    EXPECT_TRUE(failure.empty()) << failure;
}

TEST(SyncTrial, RandomRoundsOnBothSidesConvergeWithSeed2) {
    const auto failure = suiteRun(2, kSuiteRounds);
    EXPECT_TRUE(failure.empty()) << failure;
}

// Cases written out by hand: the smallest steps that repeat a fault the random runs found. Each
// is disabled while its fault stands and names it; the fix enables it.

// A round written out: the conflicts (made first), the operations, in order, and the same-item
// pairs (made last).
struct Scripted {
    std::vector<Operation> operations;
    std::vector<Conflict> conflicts;
    bool hostDown = false;
    bool spaced = false;
    std::vector<nlohmann::json> faults;
    std::vector<std::pair<SameItemPair::Kind, PairFixture>> pairs;
    SameItemPair::Timing timing = SameItemPair::Timing::atOnce;
    // A folder made unreadable here for the round.
    std::optional<std::string> unreadable;
};

Scripted round(std::vector<Operation> operations) {
    Scripted scripted;
    scripted.operations = std::move(operations);
    return scripted;
}

Scripted roundWhileDown(std::vector<Operation> operations) {
    Scripted scripted = round(std::move(operations));
    scripted.hostDown = true;
    return scripted;
}

Operation step(Side side, Operation::Kind kind, std::string path, std::string argument = {}) {
    using K = Operation::Kind;
    Operation operation;
    operation.side = side;
    operation.kind = kind;
    operation.path = std::move(path);
    // The new path of a rename or a move; the contents (or what is appended) of the others.
    (kind == K::rename || kind == K::move ? operation.target : operation.bytes) = std::move(argument);
    return operation;
}

Operation local(Operation::Kind kind, std::string path, std::string argument = {}) {
    return step(Side::local, kind, std::move(path), std::move(argument));
}

Operation remote(Operation::Kind kind, std::string path, std::string argument = {}) {
    return step(Side::remote, kind, std::move(path), std::move(argument));
}

Conflict conflict(Conflict::Kind kind, std::string path, std::string localBytes, std::string remoteBytes,
                  std::string file = {}) {
    Conflict made;
    made.kind = kind;
    made.path = std::move(path);
    made.file = std::move(file);
    made.localBytes = std::move(localBytes);
    made.remoteBytes = std::move(remoteBytes);
    return made;
}

Scripted conflictRound(Conflict made) {
    Scripted scripted;
    scripted.conflicts.push_back(std::move(made));
    return scripted;
}

// Cut at `timeLimit`, when given, so that a round that never settles is still reported.
std::string runScript(std::vector<Scripted> rounds, std::optional<std::chrono::seconds> timeLimit = {}) {
    const int count = static_cast<int>(rounds.size());
    RoundSource next = [rounds = std::move(rounds)](int number, const ExpectedTree& before) {
        const auto& scripted = rounds.at(static_cast<std::size_t>(number - 1));
        RoundPlan plan;
        plan.number = number;
        plan.expected = before;
        plan.spaced = scripted.spaced;
        plan.faults = scripted.faults;
        plan.hostDown = scripted.hostDown || !scripted.conflicts.empty();
        plan.conflicts = scripted.conflicts;
        plan.unreadable = scripted.unreadable;
        for (const auto& [kind, fixture] : scripted.pairs) {
            plan.pairs.push_back(makeSameItemPair(kind, scripted.timing, plan.expected, fixture));
            plan.expected.remove(fixture.item);
            if (!fixture.other.empty()) plan.expected.remove(fixture.other);
        }
        for (const auto& made : scripted.conflicts) {
            made.applyTo(plan.expected, plan.conflictCopies);
            for (auto& operation : made.operations()) plan.operations.push_back(std::move(operation));
        }
        for (auto operation : scripted.operations) {
            if (operation.kind == Operation::Kind::append)
                operation.after = plan.expected.find(operation.path)->bytes() + operation.bytes;
            applyOperation(plan.expected, operation);
            plan.operations.push_back(std::move(operation));
        }
        return plan;
    };
    SyncTrial trial(0, count, std::move(next));
    if (timeLimit) trial.setTimeLimit(*timeLimit);
    return trial.run();
}

using K = Operation::Kind;

// A change run fetched before the host sent a local rename is applied after it: the stale
// listing renames the folder back on disk, while the service keeps the new name (findings: the
// change run's answer undoes a local rename or move sent meanwhile).
TEST(SyncTrialCase, AFolderRenamedWhileTheHostIsDownKeepsItsNewNameWhenTheServiceChangedBesideIt) {
    const auto failure = runScript({
        round({remote(K::createFolder, "Docs"), remote(K::createFile, "Docs/a.txt", "alpha")}),
        roundWhileDown({remote(K::createFile, "b.txt", "bravo"), local(K::rename, "Docs", "Papers")}),
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// The local deletion is sent without comparing the service's version with the one it was made
// against: the service's edit goes to the bin (findings: a local deletion sends a remote edit made
// while the host was down to the bin).
TEST(SyncTrialCase, AFileDeletedHereAndEditedOnTheServiceWhileTheHostIsDownComesBackEdited) {
    const auto failure = runScript({
        round({remote(K::createFile, "a.txt", "one")}),
        conflictRound(conflict(Conflict::Kind::localDeleteRemoteEdit, "a.txt", "", "two, from the service")),
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// The service's edit is overwritten by the local one and no conflict copy is kept (issue item 2).
TEST(SyncTrialCase, AFileEditedOnBothSidesWhileTheHostIsDownKeepsBoth) {
    const auto failure = runScript({
        round({remote(K::createFile, "a.txt", "one")}),
        conflictRound(
            conflict(Conflict::Kind::editEdit, "a.txt", "two, from here", "three, from the service")),
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// A change run that lists the parent re-makes the folder the user just removed, before the
// removal is sent: the deletion is undone on both sides (issue item 5).
TEST(SyncTrialCase, AFolderDeletedHereStaysDeletedWhenTheServiceChangesBesideIt) {
    const auto failure = runScript({
        round({remote(K::createFolder, "P"), remote(K::createFolder, "P/F"),
               remote(K::createFile, "P/x.txt", "x")}),
        round({local(K::remove, "P/F"), remote(K::createFile, "P/y.txt", "y")}),
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// The descendants of a renamed folder whose name is not ASCII stay recorded at their old paths:
// the next update moves the user's copy aside as a conflict copy and sends it (issue item 6).
TEST(SyncTrialCase, RenamingAFolderWithAGreekNameOnTheServiceMakesNoConflictCopy) {
    const auto failure = runScript({
        round({remote(K::createFolder, "Ελληνικά"), remote(K::createFile, "Ελληνικά/a.txt", "alpha")}),
        round({remote(K::rename, "Ελληνικά", "Latin"), remote(K::overwrite, "Latin/a.txt", "alpha, again")}),
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// The first change run after a start maps the root's identifier wrongly and skips the deletion
// of every top-level item (issue item 7).
TEST(SyncTrialCase, ATopLevelFileDeletedOnTheServiceWhileTheHostIsDownLeavesTheFolder) {
    const auto failure = runScript({
        round({remote(K::createFile, "top.txt", "top"), remote(K::createFolder, "F")}),
        roundWhileDown({remote(K::remove, "top.txt")}),
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// The same without another device: the next change run reports the folder the host itself sent a
// moment ago, and re-makes it while the user's removal waits for its quiet period; the file in it
// stays on the service and never comes back to the folder (issue item 5).
TEST(SyncTrialCase, AFolderDeletedSoonAfterItWasSentStaysDeleted) {
    const auto failure = runScript({
        round({local(K::createFolder, "J"), local(K::createFile, "J/a.txt", "alpha")}),
        round({local(K::remove, "J")}),
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// An editor's save frees the file's inode and the next new file takes it: the host matches moves
// by the inode number alone, so it sends the saved file's item as moved to the new file's place
// (with the new file's contents) and the saved file as a new one, which clashes with its own old
// item and becomes a conflict copy (findings: a reused inode is taken for a move).
TEST(SyncTrialCase, AFileSavedByAnEditorKeepsItsPlaceWhenANewFileTakesItsOldInode) {
    const auto failure = runScript({
        round({local(K::createFolder, "A"), local(K::createFile, "A/x.txt", "one"),
               local(K::createFolder, "B")}),
        round({local(K::editorSave, "A/x.txt", "two, saved by an editor"),
               local(K::createFile, "B/y.bin", "three")}),
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// A move and an edit sent together: the extension uploads the contents, then the service refuses
// the move (503). The upload's new version was taken for another device's edit: the retry kept
// both, placed the service's copy at the old path, and never sent the local file from its new
// one (findings: a partly applied change reads as a conflict).
TEST(SyncTrialCase, AFileMovedAndEditedAtOnceArrivesWhenTheServiceRefusesTheMoveAtFirst) {
    Scripted refused = round({local(K::move, "P/f.txt", "P/B/f.txt"),
                              local(K::overwrite, "P/B/f.txt", "two, edited after the move")});
    refused.faults = {
        {{"method", "POST"}, {"path", "/item/move$"}, {"status", 503}, {"times", 2}, {"device", "."}}};
    const auto failure = runScript({
        round({remote(K::createFolder, "P"), remote(K::createFolder, "P/B"),
               remote(K::createFile, "P/f.txt", "one")}),
        refused,
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// A file renamed and the folder above it moved, then the file removed or written a moment later:
// that last change waited for its quiet period, naming the file by its old place, while the
// folder's move, sent first, took the file's record to the new one. The removal was never looked
// for there and the file stayed on the service; the write sent the file as a new one beside the
// old (findings: a change held while a move is sent is lost).
TEST(SyncTrialCase, AFileRenamedThenChangedWhileItsFolderMovesArrivesAsChanged) {
    for (const auto& last : {local(K::remove, "B/A/R/g.txt"), local(K::overwrite, "B/A/R/g.txt", "two")}) {
        SCOPED_TRACE(last.describe());
        const auto failure = runScript({
            round({remote(K::createFolder, "A"), remote(K::createFolder, "A/R"),
                   remote(K::createFile, "A/R/f.bin", "one"), remote(K::createFolder, "B")}),
            round({local(K::rename, "A/R/f.bin", "A/R/g.txt"), local(K::move, "A", "B/A"),
                   local(K::createFile, "B/A/new.bin", "new"), remote(K::createFolder, "C"),
                   remote(K::createFile, "C/x.txt", "x"), remote(K::createFile, "C/y.txt", "y"), last,
                   remote(K::createFile, "z.txt", "z")}),
        });
        EXPECT_TRUE(failure.empty()) << failure;
    }
}

// A file moved out of a folder, and the folder removed a moment later: the move came up first,
// but its old place was still held by the folder's removal, so it was put off and forgotten; the
// removal then deleted the folder on the service with the file still in it there.
TEST(SyncTrialCase, AFileMovedOutOfAFolderRemovedJustAfterIsKept) {
    Scripted moved = round({local(K::move, "P/F/f.bin", "P/G/f.bin"), local(K::remove, "P/F")});
    moved.spaced = true;
    const auto failure = runScript({
        round({remote(K::createFolder, "P"), remote(K::createFolder, "P/F"), remote(K::createFolder, "P/G"),
               remote(K::createFile, "P/F/f.bin", "one"), remote(K::createFile, "P/F/other.txt", "two")}),
        moved,
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

// A tree copied in with cp -a and one unpacked with tar -x: each tool sets a folder's mode and
// dates after making it, which the watcher reports as an event on the watched folder itself. It
// was once joined with an empty name, and the host sent a folder creation named "" again and
// again.
TEST(SyncTrialCase, ATreeCopiedOrUnpackedByTheToolsLandsAsItIs) {
    const std::vector<TreeItem> tree = {{"inc", true, ""},
                                        {"inc/a.h", false, "int a;"},
                                        {"inc/sub", true, ""},
                                        {"inc/sub/b.h", false, "int b;"},
                                        {"README", false, "read me"}};
    for (const auto kind : {K::copyTree, K::unpackTree}) {
        Operation made = local(kind, "project");
        made.tree = tree;
        SCOPED_TRACE(made.describe());
        const auto failure = runScript({round({made})}, std::chrono::seconds(120));
        EXPECT_TRUE(failure.empty()) << failure;
    }
}

// A folder replaced here by a link (to the folder, held outside), then another device adds a
// file to it: the file waits for its folder, with nothing tried meanwhile, and comes down once
// the folder is put back. It was once tried again and again, and the host never settled.
TEST(SyncTrialCase, AFileAddedOnTheServiceToAFolderReplacedHereByALinkWaitsForItsFolder) {
    Operation linked = local(K::replaceByLink, "d");
    linked.aside = "d taken away";
    linked.outside = true;
    Operation back = local(K::putBack, "d");
    back.aside = linked.aside;
    const auto failure =
        runScript({round({remote(K::createFolder, "d"), remote(K::createFile, "d/a.txt", "alpha")}),
                   round({linked}), round({remote(K::createFile, "d/new.txt", "theirs")}), round({back})},
                  std::chrono::seconds(180));
    EXPECT_TRUE(failure.empty()) << failure;
}

// A folder moved here, and a folder in it replaced by a file of its name at once: the file's
// creation must wait for the folder's deletion. It was once sent while the service still held the
// folder there, and the user's file was renamed aside as a conflicted copy, though the folder
// went from the service after.
// The service's change beside a folder unreadable here comes down while that folder stays
// unreadable: the host hears of it as the application's refresh tells it (finding: the watch of
// the unreadable folder waited for the host's writes without telling it, and the host, idle until
// its next poll of the change feed, wrote nothing within the wait).
TEST(SyncTrialCase, AChangeOfTheServiceBesideAnUnreadableFolderComesDownMeanwhile) {
    auto closed = round({remote(K::createFile, "Other/new.txt", "new")});
    closed.unreadable = "Box/closed";
    const auto failure = runScript({
        round({local(K::createFolder, "Box"), local(K::createFolder, "Box/closed"),
               local(K::createFile, "Box/closed/in.txt", "inside"), local(K::createFolder, "Other")}),
        closed,
    });
    EXPECT_TRUE(failure.empty()) << failure;
}

TEST(SyncTrialCase, AFolderReplacedByAFileInAFolderMovedHereKeepsItsName) {
    const auto failure = runScript(
        {
            round({remote(K::createFolder, "A"), remote(K::createFolder, "A/F"),
                   remote(K::createFile, "A/F/f.txt", "eff"), remote(K::createFolder, "Q")}),
            round({local(K::move, "A", "Q/A"), local(K::replaceByFile, "Q/A/F", "now a file")}),
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(failure.empty()) << failure;
}

// The items of a same-item pair of `kind` under the folder `n`: the file "<n>/P/f.txt"; the folder
// "<n>/P/o" holding a.txt and b.txt, with "<n>/P/x.txt" beside it; the folders "<n>/E" and "<n>/Q".
// Files are renamed in their folder and moved into Q here, into E on the service; a folder is
// renamed here and moved into Q on the service.
PairFixture tableFixture(SameItemPair::Kind kind, const std::string& n) {
    using PK = SameItemPair::Kind;
    PairFixture fixture;
    fixture.localEdit =
        std::array{K::overwrite, K::append, K::editorSave}[static_cast<std::size_t>(kind) % 3];
    fixture.localBytes = "mine, " + n;
    fixture.remoteBytes = "theirs, " + n;
    if (kind < PK::localFolderRenameOrMoveRemoteEdit) {
        fixture.item = n + "/P/f.txt";
        const auto is = [&](std::initializer_list<PK> kinds) {
            return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
        };
        if (is({PK::localRenameRemoteEdit, PK::renameRename, PK::localRenameRemoteMove,
                PK::localRenameOrMoveRemoteDelete, PK::renameEditRenameEdit}))
            fixture.localTarget = n + "/P/h.txt";
        if (is({PK::localMoveRemoteEdit, PK::localMoveRemoteRename, PK::moveMove,
                PK::localRenameOrMoveEditRemoteEdit}))
            fixture.localTarget = n + "/Q/f.txt";
        if (is({PK::localEditRemoteRename, PK::renameRename, PK::localMoveRemoteRename,
                PK::localDeleteRemoteRenameEdit, PK::renameEditRenameEdit}))
            fixture.remoteTarget = n + "/P/g.txt";
        if (is({PK::localEditRemoteMove, PK::localRenameRemoteMove, PK::moveMove,
                PK::localDeleteRemoteRenameOrMove}))
            fixture.remoteTarget = n + "/E/f.txt";
        return fixture;
    }
    fixture.item = n + "/P/o";
    if (kind == PK::foldersIntoEachOther) {
        fixture.other = n + "/Q";
        fixture.localTarget = n + "/Q/o";
        fixture.remoteTarget = n + "/P/o/Q";
        return fixture;
    }
    const bool here = changesAFolderHere(kind);
    const auto folderTarget = here ? n + "/P/o2" : n + "/Q/o";
    std::string otherTarget;
    if (movesIntoTheFolder(kind)) {
        fixture.other = n + "/P/x.txt";
        otherTarget = n + "/P/o/x.txt";
    } else {
        fixture.other = n + "/P/o/a.txt";
        if (movesOutOfTheFolder(kind)) otherTarget = n + "/E/a.txt";
    }
    fixture.localTarget = here ? folderTarget : otherTarget;
    fixture.remoteTarget = here ? otherTarget : folderTarget;
    return fixture;
}

// The same-item pairs of `kinds` with `timing`, each on items of its own: one round makes the
// items on the service, the next makes the pairs.
std::string runPairs(const std::vector<SameItemPair::Kind>& kinds, SameItemPair::Timing timing) {
    Scripted items;
    Scripted pairs;
    pairs.timing = timing;
    pairs.hostDown = timing == SameItemPair::Timing::hostDown;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const auto kind = kinds[i];
        const auto n = "pair " + std::to_string(i);
        const auto fixture = tableFixture(kind, n);
        // Only what the pair acts on, and the folders it moves things into.
        std::set<std::string> folders{n, n + "/P"};
        std::set<std::string> files;
        for (const auto& target : {fixture.localTarget, fixture.remoteTarget})
            if (!target.empty() && !isSameOrBelow(parentOf(target), fixture.item))
                folders.insert(parentOf(target));
        if (kind >= SameItemPair::Kind::localFolderRenameOrMoveRemoteEdit) {
            folders.insert(fixture.item);
            files.insert({fixture.item + "/a.txt", fixture.item + "/b.txt"});
        } else {
            files.insert(fixture.item);
        }
        if (!fixture.other.empty()) (fixture.other.ends_with(".txt") ? files : folders).insert(fixture.other);
        for (const auto& folder : folders) items.operations.push_back(remote(K::createFolder, folder));
        for (const auto& file : files) items.operations.push_back(remote(K::createFile, file, file));
        pairs.pairs.emplace_back(kind, fixture);
    }
    return runScript({items, pairs}, std::chrono::seconds(240));
}

// Every kind of pair but `standing` (kinds with a known fault of their own, tried by a case of
// their own).
std::vector<SameItemPair::Kind> pairKindsBut(std::initializer_list<SameItemPair::Kind> standing = {}) {
    std::vector<SameItemPair::Kind> kinds;
    for (std::size_t k = 0; k < SameItemPair::kKinds; ++k)
        if (std::find(standing.begin(), standing.end(), static_cast<SameItemPair::Kind>(k)) == standing.end())
            kinds.push_back(static_cast<SameItemPair::Kind>(k));
    return kinds;
}

// Every pair of operations on one item, one on each side, ends as it must: with the host down, at
// once, and spaced (where the host may have brought the service's change before the folder's
// operation, which is then made against what the folder shows).
TEST(SyncTrialCase, EveryPairOfOperationsOnOneItemEndsAsItMustWithTheHostDown) {
    const auto failure = runPairs(pairKindsBut(), SameItemPair::Timing::hostDown);
    EXPECT_TRUE(failure.empty()) << failure;
}

// At once: each pair made while the host is held stopped. (A folder deleted here while the service
// moves a file out of it shows its faults only among the other pairs, not alone.)
TEST(SyncTrialCase, EveryPairOfOperationsOnOneItemEndsAsItMustAtOnce) {
    const auto failure = runPairs(pairKindsBut(), SameItemPair::Timing::atOnce);
    EXPECT_TRUE(failure.empty()) << failure;
}

// Spaced: the folder's operation may meet the host bringing the service's. A file edited here as
// the host moved it for the service's rename or move kept the edit on disk but never sent it (the
// file's new state was recorded as synced); a folder renamed here as a download of a file in it
// came lost the download (it could not be placed at the old path and was never asked for again).
TEST(SyncTrialCase, EveryPairOfOperationsOnOneItemEndsAsItMustSpaced) {
    const auto failure = runPairs(pairKindsBut(), SameItemPair::Timing::spaced);
    EXPECT_TRUE(failure.empty()) << failure;
}

}  // namespace
}  // namespace tessel::endtoend::trials
