#pragma once
// Pairs of operations on one item of the randomized two-sided test, one on each side, and the ways
// each may end.

#include <cstddef>
#include <string>
#include <vector>

#include "SyncTrialModel.h"
#include "SyncTrialOperation.h"

namespace tessel::endtoend::trials {

// One item changed on both sides, each side's operation made without seeing the other's: the
// service's (another device) and the folder's (the user). With the host down, or at once while it
// runs: the host is held stopped (SIGSTOP) while both are made, so neither reaches it before the
// other is made (the kernel queues the folder's events meanwhile). Or spaced: the service's
// first, the folder's a moment later while the host runs, when the host may have brought the
// service's change to the folder already; the host is held stopped while the test looks at the
// folder and makes the folder's operation, so what the folder showed is known. A pair must end as
// `concurrent` says when the folder showed none of the service's change, and as the two made one
// after the other when it showed all of it. When it showed part of it, the folder's operations are
// left out, and so are those that find nothing where they act (the service moved or deleted it
// first): the pair ends as the operations made leave it, one after the other.
struct SameItemPair {
    enum class Kind {
        // A file; the folder's operation first, the service's second.
        localRenameRemoteEdit,
        localMoveRemoteEdit,
        editEdit,
        localDeleteRemoteEdit,
        localEditRemoteDelete,
        deleteDelete,
        localEditRemoteRename,
        localEditRemoteMove,
        renameRename,
        localRenameRemoteMove,
        localMoveRemoteRename,
        moveMove,
        localDeleteRemoteRenameOrMove,
        localRenameOrMoveRemoteDelete,
        localDeleteRemoteRenameEdit,
        renameEditRenameEdit,
        localRenameOrMoveEditRemoteEdit,
        // A folder renamed, moved or deleted on one side (named first), and on the other a file in
        // it edited, a file moved into it or a file moved out of it.
        localFolderRenameOrMoveRemoteEdit,
        remoteFolderRenameOrMoveLocalEdit,
        localFolderDeleteRemoteEdit,
        remoteFolderDeleteLocalEdit,
        localFolderRenameOrMoveRemoteMoveIn,
        remoteFolderRenameOrMoveLocalMoveIn,
        localFolderDeleteRemoteMoveIn,
        remoteFolderDeleteLocalMoveIn,
        localFolderRenameOrMoveRemoteMoveOut,
        remoteFolderRenameOrMoveLocalMoveOut,
        localFolderDeleteRemoteMoveOut,
        remoteFolderDeleteLocalMoveOut,
        // Two folders, each moved into the other: the folder's here, the service's there.
        foldersIntoEachOther,
    };
    static constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::foldersIntoEachOther) + 1;
    enum class Timing { hostDown, atOnce, spaced };
    static constexpr std::size_t kTimings = 3;
    // What the folder showed of the service's operations when its own were due.
    enum class Seen { none, all, part };

    Kind kind = Kind::editEdit;
    Timing timing = Timing::hostDown;
    std::string item;               // the file, or the folder
    std::vector<Operation> remote;  // in order, made first
    std::vector<Operation> local;   // in order
    // The items the pair involves, with everything below them, as they were before it.
    ExpectedTree before;
    // How it may end when neither side saw the other's operations.
    std::vector<Alternative> concurrent;

    // What happened, as the round found it.
    bool made = false;
    Seen seen = Seen::none;
    std::size_t localMade = 0;  // the folder's operations made; those after them were left out

    // Where the service's operations act (their paths and targets), and what the folder holds
    // there before them and after them.
    std::vector<std::string> remotePaths() const;
    Tree remoteBefore() const;
    Tree remoteAfter() const;
    // What the pair must end with, by what happened.
    Outcome outcome() const;
    // Every path the pair acts on or may leave something at: the round keeps its other operations
    // clear of them and of everything above and below them.
    std::vector<std::string> paths() const;
    // The kind and the timing, in words.
    std::string title() const;
    std::string describe() const;
};

// Whether the folder renames, moves or deletes a folder in pairs of this kind; whether the other
// side moves a file into that folder, or out of it.
bool changesAFolderHere(SameItemPair::Kind kind);
bool movesIntoTheFolder(SameItemPair::Kind kind);
bool movesOutOfTheFolder(SameItemPair::Kind kind);
const char* toString(SameItemPair::Kind kind);
const char* toString(SameItemPair::Timing timing);

// The items a pair acts on and what it does with them; each kind takes what it needs.
struct PairFixture {
    std::string item;   // the file, or the folder
    std::string other;  // the file in the folder edited or moved out, the file moved in, or the other folder
    // Where the folder's rename or move takes its item, and where the service's takes its item.
    std::string localTarget;
    std::string remoteTarget;
    Operation::Kind localEdit = Operation::Kind::overwrite;  // overwrite, append or editorSave
    std::string localBytes;                                  // append: what is added
    std::string remoteBytes;
};

// The pair of `kind` on `fixture`'s items of `tree`, with the operations and the ways it may end.
SameItemPair makeSameItemPair(SameItemPair::Kind kind, SameItemPair::Timing timing, const ExpectedTree& tree,
                              const PairFixture& fixture);

}  // namespace tessel::endtoend::trials
