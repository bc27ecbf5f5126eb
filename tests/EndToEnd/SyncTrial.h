#pragma once
// One run of the randomized two-sided test against the real programs: a throw-away session (the
// local fake service, a private bus, the real lumora-extension signed in), then round after
// round of operations on both sides (SyncTrialPlan), with the host killed, faults answered,
// conflicts made and single items changed on both sides where a round says. After every round it
// waits until the host has settled (it asks the host on the bus; never a sleep) and compares the
// tree the round must end with against the folder and the service (a same-item pair: one of the
// ways it may end): converged, nothing lost, nothing twice, no conflict copy where no conflict was
// made, nothing written outside the folder, the host alive and its state sound; and, where asked,
// the host calm once the round settled: over a quiet window, no request but its polling's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "SyncTrialModel.h"
#include "SyncTrialPlan.h"

namespace tessel::endtoend::trials {

// The rounds of a trial: the next one from the tree the previous ones left.
using RoundSource = std::function<RoundPlan(int number, const ExpectedTree& before)>;

class SyncTrial {
public:
    // `rounds` random rounds drawn from `seed`, leaving out what `leftOut` says.
    SyncTrial(std::uint64_t seed, int rounds, LeftOut leftOut = {});
    // `rounds` rounds from `next`; `seed` draws only the pauses of spaced rounds. `setting` is
    // printed after the seed's, as what else repeats the run.
    SyncTrial(std::uint64_t seed, int rounds, RoundSource next, std::string setting = {});
    ~SyncTrial();
    SyncTrial(const SyncTrial&) = delete;
    SyncTrial& operator=(const SyncTrial&) = delete;

    // The run fails once it has taken this long, with what it found so far: a round that never
    // settles is reported before a suite's own timeout ends the test without a word. None by
    // default (long runs).
    void setTimeLimit(std::chrono::seconds limit);

    // After a drawn share of the rounds (1: every one), once the round settled: the host stays
    // calm over a quiet window of `window`, its requests no more than its polling of the service
    // asks. None by default; TESSEL_SYNC_WITHOUT=calm leaves it out.
    void setCalm(std::chrono::seconds window, double share);

    // Runs every round; empty when each converged, otherwise what failed, in which round (with its
    // operations), the differences of the three trees, and where the host's logs are kept
    // (TESSEL_SYNC_LOG_DIR, or the working folder).
    std::string run();

private:
    class Runner;
    std::unique_ptr<Runner> runner_;
    bool calmLeftOut_ = false;
};

}  // namespace tessel::endtoend::trials
