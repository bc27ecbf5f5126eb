#pragma once
// The rounds of the randomized two-sided test, drawn from a seed: the operations each side makes
// (the folder through the file system, the service through its REST API as another device),
// when the host is killed, which faults the service answers with, the conflicts made while the
// host is down, and the pairs of operations on one item, one on each side. Apart from those
// conflicts and pairs, within a round the two sides never touch the same path, a path below
// another's or above it, so the result is known whatever order the host sees them in; each plan
// carries the tree the round must end with, and each pair the ways it may end. Drawing depends
// only on the seed and the trees before, so a seed repeats the same rounds.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "SameItemPair.h"
#include "SyncTrialModel.h"
#include "SyncTrialOperation.h"

namespace tessel::endtoend::trials {

// A conflict made while the host is down; `path` names the file (or, for the folder kinds, the
// folder).
struct Conflict {
    enum class Kind {
        editEdit,                     // both sides edit the file
        localEditRemoteDelete,        // the folder edits it, the service deletes it
        localDeleteRemoteEdit,        // the folder deletes it, the service edits it
        remoteFolderDeleteLocalEdit,  // the service deletes the folder, the folder edits a file in it
        localFolderDeleteRemoteAdd,   // the folder deletes the folder, the service adds a file to it
    };
    Kind kind = Kind::editEdit;
    std::string path;
    std::string file;  // the folder kinds: the file edited or added in it
    std::string localBytes;
    std::string remoteBytes;

    // The operations that make it, on both sides.
    std::vector<Operation> operations() const;
    // What the tree must be after it: nothing lost (see describe()); an edit on both sides adds a
    // conflict copy to `copies`.
    void applyTo(ExpectedTree& tree, std::vector<ExpectedConflictCopy>& copies) const;
    std::string describe() const;
};

struct RoundPlan {
    int number = 0;
    // In the order they are made; each side's own in its order.
    std::vector<Operation> operations;
    // Each operation followed by a wait for the host's next step (or a short while), instead of
    // all of them at once.
    bool spaced = false;
    // The host is killed (SIGKILL) before the operation of this index (the size: after the last,
    // once the host has made `killAfterHostEvents` writes of its own) and started again at once,
    // or only after the last operation.
    std::optional<std::size_t> killBefore;
    int killAfterHostEvents = 0;
    bool restartAtOnce = true;
    // Fault rules on the service for the host's requests, from the start of the round until the
    // host first settles.
    std::vector<nlohmann::json> faults;
    // The host is stopped (SIGTERM, or SIGKILL when `stopByKill`) before the operations (and the
    // conflicts, which need it down) are made, and starts again after them.
    bool hostDown = false;
    bool stopByKill = false;
    std::vector<Conflict> conflicts;
    // Made after the operations, all with one timing; `expected` holds none of their items.
    std::vector<SameItemPair> pairs;
    // A folder made unreadable here (mode 000) before the operations and given back its mode
    // once the rest has converged: meanwhile nothing below it may be deleted on the service or
    // made twice, and the folder shows what it held before the round. The folder's operations
    // stay clear of it; the service's may change what is below it.
    std::optional<std::string> unreadable;

    // What the round must end with, and the conflict copies it must add to it.
    ExpectedTree expected;
    std::vector<ExpectedConflictCopy> conflictCopies;

    std::string describe() const;
};

// Kinds of trouble a run can leave out, to find the faults a known one hides (TESSEL_SYNC_WITHOUT,
// a comma-separated list of these names): non-ASCII names, empty files, conflict rounds, kills,
// faults of the service, renames, moves and deletions of folders in the folder, same-item pairs,
// the tools users use (cp -a, tar -x, mv, sed -i), items replaced by one of the other kind (a file
// by a folder, a folder by a file), items replaced here by a link, names this computer cannot
// hold, folders made unreadable here, and the check that the host is calm after a round.
struct LeftOut {
    bool unicode = false;
    bool empty = false;
    bool conflicts = false;
    bool kills = false;
    bool faults = false;
    bool folders = false;
    bool sameItem = false;
    bool tools = false;
    bool replace = false;
    bool links = false;
    bool unholdable = false;
    bool unreadable = false;
    bool calm = false;

    // Unknown names are refused (std::invalid_argument), so a misspelt one leaves nothing out unseen.
    static LeftOut parse(const std::string& text);
    std::string describe() const;
};

class TrialPlanner {
public:
    explicit TrialPlanner(std::uint64_t seed, LeftOut leftOut = {}) : random_(seed), leftOut_(leftOut) {}
    // The next round from the tree the previous ones left.
    RoundPlan next(int number, const ExpectedTree& before);

private:
    struct Draft;
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    std::string bytes(bool mayBeEmpty);
    std::string name(bool folder);
    std::optional<Operation> draw(Draft& draft, Side side);
    std::optional<Operation> drawOdd(Draft& draft, Side side);
    std::vector<TreeItem> drawTree(std::size_t depth);
    std::string unholdableName(bool folder);
    bool drawUnreadable(Draft& draft, const ExpectedTree& before);
    void drawConflicts(Draft& draft);
    void drawPairs(Draft& draft);
    std::optional<PairFixture> drawFixture(Draft& draft, SameItemPair::Kind kind);
    std::vector<nlohmann::json> drawFaults();

    std::mt19937_64 random_;
    LeftOut leftOut_;
    int names_ = 0;
    int asides_ = 0;
    // The kinds of pair not yet made with each timing, in the order they come: every kind comes
    // once with each timing before any comes again.
    std::array<std::vector<SameItemPair::Kind>, SameItemPair::kTimings> decks_;
    std::size_t pairRounds_ = 0;
};

}  // namespace tessel::endtoend::trials
