/*
 * Replays file events into a QuietPeriod on a fake clock and checks which changes come out, and
 * when. note() takes an event with its time, stateMoved() and foundMoved() report moves learned
 * another way, and takeReady(now) hands out the changes that have been quiet for the interval,
 * 1000 ms throughout. Time passes only through the numbers given to at(), so nothing sleeps and a
 * deadline can be tested to the millisecond. The table tests give each row a fresh QuietPeriod, so
 * rows cannot affect one another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "FileProvider/Host/QuietPeriod.h"
#include "HostTestSupport.h"

namespace quiet_period_tests {

using platform::fileprovider::QuietPeriod;
using platform::fileprovider::WatchEvent;
using Ready = QuietPeriod::Ready;
using Kind = WatchEvent::Kind;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A fake clock: milliseconds since an arbitrary start.
const QuietPeriod::Clock::time_point start{std::chrono::hours(1000)};
QuietPeriod::Clock::time_point at(int ms) {
    return start + milliseconds(ms);
}

WatchEvent ev(Kind kind, std::string path, bool folder = false) {
    return {kind, std::move(path), {}, folder};
}
// The new name is stored before the old one, the reverse of the arguments: mv("a", "b") has path
// "b" and previousPath "a".
WatchEvent mv(std::string from, std::string to, bool folder = false) {
    return {Kind::moved, std::move(to), std::move(from), folder};
}
Ready changed(std::string path, bool folder = false) {
    return {Ready::Kind::changed, std::move(path), {}, folder};
}
Ready removed(std::string path, bool folder = false) {
    return {Ready::Kind::removed, std::move(path), {}, folder};
}
// Swaps its arguments as mv does, so that an expected move reads from old to new in the tables.
Ready moved(std::string from, std::string to, bool folder = false) {
    return {Ready::Kind::moved, std::move(to), std::move(from), folder};
}

}  // namespace quiet_period_tests

namespace platform::fileprovider {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// QuietPeriod; that is why the test namespace is closed above and opened again below.
inline void PrintTo(const QuietPeriod::Ready& ready, std::ostream* out) {
    // Indexed by the enum's value: the names must stay in the order of Ready::Kind's enumerators.
    static const char* const kinds[] = {"changed", "moved", "removed"};
    *out << kinds[static_cast<int>(ready.kind)] << ' ';
    if (!ready.previousPath.empty()) *out << ready.previousPath << " -> ";
    *out << ready.path << (ready.isFolder ? "/" : "");
}
}  // namespace platform::fileprovider

namespace quiet_period_tests {

// What comes out compares the names before the burst with those after it, not the single events.
// In a -> b followed by the deletion of b, the name known before was "a", so the result is
// removed("a"); a file both created and deleted within the burst was never known and gives
// nothing.
TEST(QuietPeriodTest, FoldsEachBurstIntoWhatHappenedToEachPath) {
    struct Case {
        const char* name;
        std::vector<WatchEvent> burst;  // 10 ms apart
        // The order counts, as ElementsAreArray compares position by position. The rows list
        // results by path, which also puts a folder before what is in it.
        std::vector<Ready> expected;
    };
    const Case cases[] = {
        {"several writes are one change",
         {ev(Kind::created, "f"), ev(Kind::written, "f"), ev(Kind::written, "f"),
          ev(Kind::attributesChanged, "f")},
         {changed("f")}},
        {"an editor's save: a temporary file renamed over the original",
         {ev(Kind::created, ".f.swp"), ev(Kind::written, ".f.swp"), mv(".f.swp", "f")},
         {changed("f")}},
        {"an editor's save: the original kept as a backup, written anew, the backup removed",
         {mv("f", "f~"), ev(Kind::created, "f"), ev(Kind::written, "f"), ev(Kind::deleted, "f~")},
         {changed("f")}},
        {"an editor's save: the original removed, the temporary file renamed in",
         {ev(Kind::created, "f.tmp"), ev(Kind::written, "f.tmp"), ev(Kind::deleted, "f"), mv("f.tmp", "f")},
         {changed("f")}},
        {"a temporary file that came and went leaves nothing",
         {ev(Kind::created, "t"), ev(Kind::written, "t"), ev(Kind::deleted, "t")},
         {}},
        {"a rename", {mv("a", "b")}, {moved("a", "b")}},
        {"renamed twice is one move from the first name", {mv("a", "b"), mv("b", "c")}, {moved("a", "c")}},
        {"renamed and back is a change at most", {mv("a", "b"), mv("b", "a")}, {changed("a")}},
        {"a removal", {ev(Kind::deleted, "a")}, {removed("a")}},
        {"moved, then removed: the original is gone", {mv("a", "b"), ev(Kind::deleted, "b")}, {removed("a")}},
        {"a rename over an item moved there before: that item is gone",
         {mv("a", "b"), mv("c", "b")},
         {removed("a"), moved("c", "b")}},
        {"a folder removed with what it held is one removal",
         {ev(Kind::deleted, "d/x"), ev(Kind::deleted, "d/e/y"), ev(Kind::deleted, "d/e", true),
          ev(Kind::deleted, "d", true)},
         {removed("d", true)}},
        {"a folder moved takes its busy items along",
         {ev(Kind::created, "d/f"), ev(Kind::written, "d/f"), mv("d", "e", true)},
         {moved("d", "e", true), changed("e/f")}},
        {"a file moved into a folder that is then removed",
         {mv("x", "d/x"), ev(Kind::deleted, "d/x"), ev(Kind::deleted, "d", true)},
         {removed("d", true), removed("x")}},
        {"a lost queue is the owner's business", {{Kind::rescanNeeded, "", {}, true}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuietPeriod quiet(milliseconds(1000));
        int time = 0;
        // The time is raised before it is used: a burst of four events falls at 10, 20, 30 and 40
        // ms.
        for (const auto& event : c.burst) quiet.note(event, at(time += 10));
        // Exactly one interval after the last event, 1040 ms for a burst of four, so this also
        // shows that a change is ready at its deadline and not just past it.
        EXPECT_THAT(quiet.takeReady(at(time + 1000)), ElementsAreArray(c.expected));
        // Catches leftovers that takeReady would not show, above all in the rows that expect no
        // result: there the events must be dropped, not still held.
        EXPECT_TRUE(quiet.empty());
    }
}

// A move sent while other changes wait: those naming items by where the state had them follow the
// state to the new place; what is on disk at the old place stays there.
TEST(QuietPeriodTest, ChangesHeldWhileAMoveIsSentFollowTheStateToItsNewPlace) {
    struct Case {
        const char* name;
        std::vector<WatchEvent> burst;  // 10 ms apart, then the state moves "A" to "B/A"
        std::vector<Ready> expected;
    };
    // In the first row the file was known as A/R/f before the burst. Once the state has moved A to
    // B/A it knows that file as B/A/R/f, so the removal must carry that name, although no event
    // ever mentioned it. The folder's own move is then already done in the state, and only
    // changed("B/A") is left of it.
    const Case cases[] = {
        {"a file renamed, its folder moved, the file removed",
         {mv("A/R/f", "A/R/g"), mv("A", "B/A", true), ev(Kind::deleted, "B/A/R/g")},
         {changed("B/A", true), removed("B/A/R/f")}},
        {"a file renamed, its folder moved, the file written",
         {mv("A/R/f", "A/R/g"), mv("A", "B/A", true), ev(Kind::written, "B/A/R/g")},
         {changed("B/A", true), moved("B/A/R/f", "B/A/R/g")}},
        {"a new folder made at the old place",
         {mv("A", "B/A", true), ev(Kind::created, "A", true), ev(Kind::created, "A/n")},
         {changed("A", true), changed("A/n"), changed("B/A", true)}},
        {"a removal where a new file now stands is a replacement",
         {ev(Kind::created, "B/A/f"), ev(Kind::deleted, "A/f")},
         {changed("B/A/f")}},
        {"a move from elsewhere is left alone", {mv("C/f", "B/A/f")}, {moved("C/f", "B/A/f")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuietPeriod quiet(milliseconds(1000));
        int time = 0;
        for (const auto& event : c.burst) quiet.note(event, at(time += 10));
        // Called after the events and before takeReady, because it is the changes still held that
        // have to be renamed.
        quiet.stateMoved("A", "B/A");
        EXPECT_THAT(quiet.takeReady(at(time + 1000)), ElementsAreArray(c.expected));
        EXPECT_TRUE(quiet.empty());
    }
}

// The two ends of a move come up together, whichever is quiet first: a move with the removal of the
// folder it left, and the removal with the moves out of it. Alone, the move would wait for its
// origin and be forgotten, and the removal would take the moved file for removed with the folder.
TEST(QuietPeriodTest, AMoveComesUpWithWhatIsStillHeldWhereItCameFrom) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, WatchEvent>> events;  // at ms
        std::vector<Ready> expected;                     // at 1000 ms
    };
    // In the first row the move is due at 1000 ms, but the removal of F, last touched at 510, only
    // at 1510; it is brought forward to go with the move. The second row is the reverse: F is due
    // at 1000 and brings along the move to G/f, which was written at 600 and would otherwise wait
    // until 1600.
    const Case cases[] = {
        {"moved out, then the folder removed",
         {{0, mv("F/f", "G/f")}, {500, ev(Kind::deleted, "F/o")}, {510, ev(Kind::deleted, "F", true)}},
         {removed("F", true), moved("F/f", "G/f")}},
        {"moved out and still written when the folder is quiet",
         {{0, mv("F/f", "G/f")}, {0, ev(Kind::deleted, "F", true)}, {600, ev(Kind::written, "G/f")}},
         {removed("F", true), moved("F/f", "G/f")}},
        {"moved out of a folder inside the one removed",
         {{0, mv("F/E/f", "G/f")}, {500, ev(Kind::deleted, "F", true)}},
         {removed("F", true), moved("F/E/f", "G/f")}},
        {"an editor keeping its backup: the new file goes along",
         {{0, mv("f", "f~")}, {10, ev(Kind::created, "f")}, {900, ev(Kind::written, "f")}},
         {changed("f"), moved("f", "f~")}},
        {"a sibling whose name sorts between the folder and what it held is left",
         {{0, mv("F/f", "G/f")}, {500, ev(Kind::created, "F b")}, {510, ev(Kind::deleted, "F", true)}},
         {removed("F", true), moved("F/f", "G/f")}},
        {"what is unrelated waits for its own quiet",
         {{0, mv("F/f", "G/f")}, {500, ev(Kind::created, "H")}},
         {moved("F/f", "G/f")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuietPeriod quiet(milliseconds(1000));
        for (const auto& [time, event] : c.events) quiet.note(event, at(time));
        // No check for empty() here: some rows rightly leave a change behind. "H" and "F b", both
        // created at 500 ms, are not due before 1500.
        EXPECT_THAT(quiet.takeReady(at(1000)), ElementsAreArray(c.expected));
    }
}

// A comparison found a move whose events were never seen (made while nothing watched), one end of it
// held by later events: the two ends come up together when those are quiet, neither alone.
TEST(QuietPeriodTest, AMoveFoundWhileOneEndIsHeldComesUpWholeWhenThatEndIsQuiet) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, WatchEvent>> events;  // at ms
        std::string origin;                              // found at "b" at 500 ms
        std::vector<Ready> expected;                     // at 1000 ms
    };
    // In the last row both "a" and "c" are said to have become "b". One path can come from one
    // origin only: the found move names "a", so "c", whose item is no longer at its old name, is
    // reported as removed.
    const Case cases[] = {
        {"the new name written since", {{0, ev(Kind::written, "b")}}, "a", {moved("a", "b")}},
        {"the new name saved over by an editor",
         {{0, ev(Kind::created, ".b.swp")}, {0, ev(Kind::written, ".b.swp")}, {0, mv(".b.swp", "b")}},
         "a",
         {moved("a", "b")}},
        {"the old name's folder removed since",
         {{0, ev(Kind::deleted, "F", true)}},
         "F/a",
         {removed("F", true), moved("F/a", "b")}},
        {"another item moved onto the new name since: its origin comes along",
         {{0, mv("c", "b")}},
         "a",
         {moved("a", "b"), removed("c")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuietPeriod quiet(milliseconds(1000));
        for (const auto& [time, event] : c.events) quiet.note(event, at(time));
        // Being told of a move does not restart the wait: the events at 0 ms still fall due at
        // 1000, not at 1500.
        quiet.foundMoved(c.origin, "b", false, at(500));
        // One millisecond early neither end may appear, not even the found move, which has no
        // event of its own.
        EXPECT_THAT(quiet.takeReady(at(999)), IsEmpty());
        EXPECT_THAT(quiet.takeReady(at(1000)), ElementsAreArray(c.expected));
        EXPECT_TRUE(quiet.empty());
    }
}

TEST(QuietPeriodTest, APathIsReadyOnlyAfterAQuietIntervalAndNotBeforeItsFolder) {
    QuietPeriod quiet(milliseconds(1000));
    // With nothing held there is no deadline to wait for.
    EXPECT_EQ(quiet.nextDeadline(), std::nullopt);
    quiet.note(ev(Kind::created, "doc.txt"), at(0));
    quiet.note(ev(Kind::written, "doc.txt"), at(600));
    // 1100 ms after the file was created but only 500 after it was written: the last event counts,
    // which puts the deadline at 600 + 1000 = 1600.
    EXPECT_THAT(quiet.takeReady(at(1100)), IsEmpty());
    EXPECT_EQ(quiet.nextDeadline(), at(1600));
    EXPECT_THAT(quiet.takeReady(at(1600)), ElementsAre(changed("doc.txt")));

    // The file is quiet first, but its new folder is still busy: both go together, folder first.
    quiet.note(ev(Kind::created, "trip", true), at(2000));
    quiet.note(ev(Kind::created, "trip/day 1.jpg"), at(2100));
    // A space (0x20) sorts before a slash (0x2f), so this sibling stands between "trip" and
    // "trip/day 1.jpg". It shares the folder's prefix without being inside, and must neither be
    // held back with the folder nor hide the item behind it.
    quiet.note(ev(Kind::created, "trip day 2.jpg"), at(2100));  // sorts between the two
    quiet.note(ev(Kind::attributesChanged, "trip", true), at(2900));
    // The picture in the folder has been quiet since 2100 and was due at 3100, yet it stays:
    // handed out now, it would arrive before the folder it belongs in.
    EXPECT_THAT(quiet.takeReady(at(3200)), ElementsAre(changed("trip day 2.jpg")));
    // The folder's deadline, 2900 + 1000, and not the 3100 of the picture, which has passed but
    // cannot be acted on until the folder is ready.
    EXPECT_EQ(quiet.nextDeadline(), at(3900));
    EXPECT_THAT(quiet.takeReady(at(3900)), ElementsAre(changed("trip", true), changed("trip/day 1.jpg")));
    EXPECT_TRUE(quiet.empty());
}

}  // namespace quiet_period_tests
