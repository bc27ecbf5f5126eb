/*
 * Exercises a key-value store kept in an SQLite file, using real files in temporary folders. The
 * first tests check single values: exact round trips, loose conversions to boolean and integer,
 * unreadable rows and changes that throw. Others open several connections, threads or forked
 * processes on one file to show that reads are current and updates are not lost. The last ones
 * have a child process die or stop while it uses the file, and check that waits are bounded and
 * stored data survives. No suite stays open across a fork, so each process opens its own
 * connection.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "Defaults/Suite.h"
#include "Foundation/Error.h"
#include "TemporaryFolder.h"

namespace platform::defaults {
namespace {

namespace fs = std::filesystem;
using tessel::testing::TemporaryFolder;

// Holds only a path, not an open suite, so a test decides itself how many connections exist and
// when they close.
class SuiteTest : public ::testing::Test {
protected:
    fs::path file() const { return folder.path() / "UserDefaults.sqlite"; }
    TemporaryFolder folder;
};

TEST_F(SuiteTest, EveryTypeRoundTripsAcrossConnections) {
    // Chosen for values that a careless encoding loses: the smallest 64-bit integer, a real with
    // no exact binary form, infinity, non-ASCII text, a zero byte, and empty data, arrays and
    // dictionaries.
    const Value nested = Dictionary{
        {"text", "été"},
        {"integer", std::numeric_limits<std::int64_t>::min()},
        {"real", 0.1},
        {"boolean", false},
        {"date", foundation::dateFromUnixSeconds(1709802303.125)},
        {"data", Data{std::byte{0}, std::byte{0xFF}, std::byte{0x10}}},
        {"array", Array{1, "two", Array{}, Dictionary{}}},
        {"empty data", Data{}},
        {"infinity", std::numeric_limits<double>::infinity()},
    };
    {
        Suite writer(file());
        writer.set("nested", nested);
        writer.set("max", std::numeric_limits<std::int64_t>::max());
    }
    Suite reader(file());
    EXPECT_EQ(reader.object("nested"), nested);
    EXPECT_EQ(*reader.object("max")->integer(), std::numeric_limits<std::int64_t>::max());
    // The kind survives: an integer is not a real, a boolean is not an integer.
    EXPECT_TRUE(reader.object("nested")->dictionary()->at("boolean").boolean());
    EXPECT_FALSE(reader.object("nested")->dictionary()->at("real").integer());
    EXPECT_FALSE(reader.object("absent"));

    Value nan = std::numeric_limits<double>::quiet_NaN();
    reader.set("nan", nan);
    // NaN is unequal to itself, so it cannot be part of the comparison above and is checked with
    // isnan, through a new connection.
    EXPECT_TRUE(std::isnan(*Suite(file()).object("nan")->real()));
}

TEST_F(SuiteTest, LooseReadingsOfTheStoredValue) {
    struct Case {
        const char* name;
        Value value;
        bool boolean;
        std::int64_t integer;
    };
    // The two readings follow separate rules: 0.4 is true yet truncates to 0, and "YES" is true
    // yet has no digits and gives 0. Text is read as an integer from its start, past blanks, sign
    // and leading zeros, up to the first other character, so "  -042abc" gives -42. Numbers beyond
    // the 64-bit range clamp to its ends instead of wrapping.
    const Case cases[] = {
        {"true", true, true, 1},
        {"false", false, false, 0},
        {"integer 5", 5, true, 5},
        {"integer 0", 0, false, 0},
        {"real 2.9 truncates", 2.9, true, 2},
        {"real -2.9 truncates toward zero", -2.9, true, -2},
        {"real 0.4 is true but integer 0", 0.4, true, 0},
        {"huge real clamps", 1e300, true, std::numeric_limits<std::int64_t>::max()},
        {"text YES", "YES", true, 0},
        {"text yes", "yes", true, 0},
        {"text true", "true", true, 0},
        {"text 1", "1", true, 1},
        {"text '  -042abc'", "  -042abc", true, -42},
        {"text 0", "0", false, 0},
        {"text 000", "000", false, 0},
        {"text no", "no", false, 0},
        {"text false", "false", false, 0},
        {"text 3.7", "3.7", true, 3},
        {"text empty", "", false, 0},
        {"text overflow clamps", "99999999999999999999", true, std::numeric_limits<std::int64_t>::max()},
        {"text negative overflow clamps", "-99999999999999999999", true,
         std::numeric_limits<std::int64_t>::min()},
        {"text of the smallest integer", "-9223372036854775808", true,
         std::numeric_limits<std::int64_t>::min()},
        {"a date reads as nothing", foundation::dateFromUnixSeconds(5), false, 0},
        {"a dictionary reads as nothing", Dictionary{{"a", 1}}, false, 0},
    };
    Suite suite(file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        suite.set("key", c.value);
        EXPECT_EQ(suite.boolean("key"), c.boolean);
        EXPECT_EQ(suite.integer("key"), c.integer);
    }
    suite.remove("key");
    EXPECT_FALSE(suite.boolean("key"));
    EXPECT_EQ(suite.integer("key"), 0);
}

// Reads are answered from the values decoded since the file last changed: every write, by this
// connection, another one of the process or a bare SQLite connection, must still be seen by the
// next read.
TEST_F(SuiteTest, AReadSeesEveryWriteMadeSinceTheLastReadWhoeverWroteIt) {
    Suite reader(file());
    Suite other(file());
    // Gives the bare SQL step below a properly encoded 5 to copy, so the test need not know how
    // values are encoded. The row must still exist at that step, so removeAll comes later in the
    // table.
    other.set("five", 5);
    auto raw = [&](const std::string& sql) {
        SQLite::Database(file().string(), SQLite::OPEN_READWRITE).exec(sql);
    };
    // The steps run in order on the same key, and each leaves a result different from the one
    // before, so a stale answer cannot pass.
    const struct {
        const char* what;
        std::function<void()> write;
        std::optional<Value> expected;
    } steps[] = {
        {"another suite sets", [&] { other.set("k", 1); }, Value(1)},
        {"the reader sets", [&] { reader.set("k", 2); }, Value(2)},
        {"another suite updates", [&] { other.update("k", [](auto& v) { v.emplace(3); }); }, Value(3)},
        {"the reader updates", [&] { reader.update("k", [](auto& v) { v.emplace(4); }); }, Value(4)},
        {"a bare connection writes",
         [&] {
             raw("UPDATE entries SET value = (SELECT value FROM entries WHERE key = 'five') WHERE key = 'k'");
         },
         Value(5)},
        {"another suite removes", [&] { other.remove("k"); }, std::nullopt},
        {"the reader sets again", [&] { reader.set("k", "six"); }, Value("six")},
        {"the reader removes", [&] { reader.remove("k"); }, std::nullopt},
        {"another suite sets again", [&] { other.set("k", 7); }, Value(7)},
        {"another suite removes every key", [&] { other.removeAll(); }, std::nullopt},
        {"the reader sets once more", [&] { reader.set("k", 8); }, Value(8)},
        {"the reader removes every key", [&] { reader.removeAll(); }, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Read twice before the write: the second read is answered from what the first decoded.
        reader.object("k");
        reader.object("k");
        step.write();
        EXPECT_EQ(reader.object("k"), step.expected);
        EXPECT_EQ(other.object("k"), step.expected);
    }
}

TEST_F(SuiteTest, ListingAndRemovingEveryKey) {
    Suite suite(file());
    suite.set("b", 1);
    suite.set("a", "x");
    suite.set("c", Array{});
    EXPECT_EQ(suite.keys(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(suite.dictionaryRepresentation(), (Dictionary{{"a", "x"}, {"b", 1}, {"c", Array{}}}));
    suite.removeAll();
    EXPECT_TRUE(suite.keys().empty());
    EXPECT_FALSE(suite.object("a"));
}

TEST_F(SuiteTest, AnUnreadableStoredValueReadsAsAbsent) {
    Suite suite(file());
    suite.set("good", 1);
    {
        SQLite::Database raw(file().string(), SQLite::OPEN_READWRITE);
        // Well-formed JSON whose content does not decode to a value, written with plain SQL so
        // that it gets past the suite's own encoding.
        raw.exec("INSERT INTO entries(key, value) VALUES('bad', '[\"i\", \"not a number\"]')");
    }
    EXPECT_FALSE(suite.object("bad"));
    EXPECT_EQ(suite.integer("bad"), 0);
    // One bad row is left out and the good one is still listed; the update below sees the bad one
    // as absent and can replace it.
    EXPECT_EQ(suite.dictionaryRepresentation(), (Dictionary{{"good", 1}}));
    suite.update("bad", [](std::optional<Value>& value) {
        EXPECT_FALSE(value);
        value.emplace(2);
    });
    EXPECT_EQ(suite.integer("bad"), 2);
}

TEST_F(SuiteTest, UpdateStoresOrRemovesAndAThrowingChangeWritesNothing) {
    Suite suite(file());
    suite.update("k", [](std::optional<Value>& value) {
        EXPECT_FALSE(value);
        value.emplace(Dictionary{{"d", true}});
    });
    EXPECT_EQ(suite.object("k"), Value(Dictionary{{"d", true}}));
    EXPECT_THROW(suite.update("k",
                              [](std::optional<Value>& value) {
                                  // The value is changed before the throw on purpose: if update
                                  // stored whatever the optional held on the way out, the
                                  // dictionary would be lost.
                                  value.emplace(1);
                                  throw std::runtime_error("x");
                              }),
                 std::runtime_error);
    EXPECT_EQ(suite.object("k"), Value(Dictionary{{"d", true}}));
    suite.update("k", [](std::optional<Value>& value) { value.reset(); });
    EXPECT_FALSE(suite.object("k"));
}

TEST(SuiteOpen, TheAppGroupFolderAndFileArePrivate) {
    TemporaryFolder data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto suite = Suite::open("group.com.veltiq.tessel");
    // The write makes SQLite create the -wal and -shm files, and the suite has to stay open while
    // they are checked, since closing the last connection normally removes them.
    suite->set("k", 1);
    EXPECT_EQ(suite->file(), data.path() / "group.com.veltiq.tessel" / "UserDefaults.sqlite");
    struct stat info {};
    ASSERT_EQ(::stat(suite->file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path path = suite->file();
        path += suffix;
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
}

TEST(SuiteOpen, NamesThatCannotNameAFolderAreRefused) {
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "a/b", "../x", "a\nb", std::string(256, 'a')}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(appGroupFolder(name), foundation::Error);
    }
    EXPECT_NO_THROW(appGroupFolder("group.com.veltiq.tessel"));
}

// Read-change-writes from several threads and processes at once: one counter every writer
// raises, and one dictionary every writer adds its own entries to. A lost update shows as a
// counter short of the total or a missing entry.
void hammer(const fs::path& file, const std::string& writer, int rounds) {
    Suite suite(file);
    for (int i = 0; i < rounds; ++i) {
        // Reading and raising happen inside one update call. With a separate integer() and set(),
        // two writers could both read 7 and both store 8.
        suite.update("counter", [](std::optional<Value>& value) {
            value.emplace(value && value->integer() ? *value->integer() + 1 : 1);
        });
        suite.update("entries", [&](std::optional<Value>& value) {
            Dictionary entries = value && value->dictionary() ? *value->dictionary() : Dictionary{};
            // Writer name and round make the key unique, such as thread1-59, so no writer
            // overwrites another's entry and the final size counts rounds.
            entries.insert_or_assign(writer + "-" + std::to_string(i), Value(true));
            value.emplace(std::move(entries));
        });
    }
}

TEST_F(SuiteTest, WritersInSeveralProcessesAndThreadsLoseNothing) {
    constexpr int kProcesses = 2, kThreads = 2, kRounds = 60;
    Suite(file()).set("counter", 0);  // the file and its WAL exist before anyone forks
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The children are forked before this test starts its threads, because a fork copies only
        // the calling thread and can leave locks held by the others locked for good.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must leave through _exit: returning would run the rest of the test in a
            // second process and delete the temporary folder under the parent. An exception
            // becomes exit status 1, which the parent checks.
            int status = 0;
            try {
                hammer(file(), "process" + std::to_string(p), kRounds);
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { hammer(file(), "thread" + std::to_string(t), kRounds); });
    for (auto& thread : threads) thread.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    Suite suite(file());
    const int total = (kProcesses + kThreads) * kRounds;
    EXPECT_EQ(suite.integer("counter"), total);
    EXPECT_EQ(suite.object("entries")->dictionary()->size(), static_cast<size_t>(total));
}

TEST_F(SuiteTest, AWriterKilledMidWayLeavesAReadableSuite) {
    Suite(file()).set("counter", 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            hammer(file(), "victim", 1000000);
        } catch (...) {
        }
        ::_exit(0);
    }
    // Killed once it has committed a few rounds and is busy with the next ones.
    {
        Suite watcher(file());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (watcher.integer("counter") < 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    Suite suite(file());
    const auto counter = suite.object("counter");
    ASSERT_TRUE(counter && counter->integer());
    const auto entries = suite.object("entries");
    ASSERT_TRUE(entries && entries->dictionary());
    // Each committed round raised the counter before adding its entry: the two never disagree by
    // more than the round in flight.
    const auto committed = static_cast<std::int64_t>(entries->dictionary()->size());
    EXPECT_GE(*counter->integer(), committed);
    EXPECT_LE(*counter->integer(), committed + 1);
    suite.set("after", 1);
    EXPECT_EQ(suite.integer("after"), 1);
}

// A process that opens the suite's file and stops (SIGSTOP) while `hold` has it locked, the way a
// process under a debugger or in a frozen session would; built once it has stopped, killed at
// the latest when the test ends.
class StoppedHolder {
public:
    // The callback runs in the child and has to stop itself with SIGSTOP while it owns the lock.
    // If it returns or throws instead, the child exits and the constructor reports a failure.
    explicit StoppedHolder(const std::function<void()>& hold) {
        pid_ = ::fork();
        if (pid_ == 0) {
            try {
                hold();
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        // WUNTRACED makes waitpid return when the child stops, not just when it ends, so the lock
        // is already held when the constructor finishes.
        if (pid_ < 0 || ::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
            ADD_FAILURE() << "the holder did not stop";
            kill();
        }
    }
    ~StoppedHolder() { kill(); }
    bool stopped() const { return pid_ > 0; }
    void kill() {
        // Lets tests kill early although the destructor kills again. It also keeps -1 away from
        // ::kill, which would signal every process it may reach.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Once waitpid has returned, the child is gone and its file locks are released, so callers
        // can go straight on to write.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The outcome of `step`, or "froze" when it has not returned long after its bounded wait (then
// `release` lets it finish, so the test fails instead of hanging).
std::string boundedOutcome(const std::function<void()>& step, const std::function<void()>& release) {
    // std::launch::async forces a thread of its own; a deferred task would start only at get or
    // wait, and the timeout could not catch it.
    auto outcome = std::async(std::launch::async, [&] {
        try {
            step();
            return std::string("done");
        } catch (const foundation::Error&) {
            return std::string("error");
        }
    });
    // 30 seconds is far above the 200 and 300 millisecond waits the callers give their suites.
    // Here get also rethrows any exception other than foundation::Error.
    if (outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return outcome.get();
    // Release must come before wait, since the step is blocked on what release frees.
    release();
    outcome.wait();
    return "froze";
}

TEST_F(SuiteTest, AStoppedWriterInAnotherProcessMakesWritesFailWithoutLosingWhatIsStored) {
    Suite(file()).set("kept", 1);  // no connection is open across the fork
    StoppedHolder holder([this] {
        // The change function runs while update holds the write lock, so stopping inside it keeps
        // the file locked. The 99 is never stored, because the child is killed before it resumes.
        Suite(file()).update("kept", [](std::optional<Value>& value) {
            ::raise(SIGSTOP);
            value.emplace(99);
        });
    });
    ASSERT_TRUE(holder.stopped());
    Suite suite(file(), std::chrono::milliseconds(200));

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"set", [&] { suite.set("new", 2); }},
        {"remove", [&] { suite.remove("kept"); }},
        {"update", [&] { suite.update("kept", [](std::optional<Value>& value) { value.emplace(3); }); }},
        {"removeAll", [&] { suite.removeAll(); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(boundedOutcome(step.run, [&] { holder.kill(); }), "error");
        // Reads never wait on the writer.
        EXPECT_EQ(suite.integer("kept"), 1);
        EXPECT_FALSE(suite.object("new"));
    }

    holder.kill();
    // With the holder dead its unfinished transaction is void, so writing works again and the
    // value of kept is still 1.
    suite.set("new", 2);
    EXPECT_EQ(suite.integer("new"), 2);
    EXPECT_EQ(suite.integer("kept"), 1);
}

TEST_F(SuiteTest, OpeningAFileAnotherProcessHoldsWaitsBoundedlyThenSucceedsOnceItIsFree) {
    Suite(file()).set("kept", 1);
    // A connection that keeps the whole file to itself: nobody else can even read it.
    auto holdExclusively = [this] {
        SQLite::Database db(file().string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA locking_mode = EXCLUSIVE");
        db.exec("BEGIN EXCLUSIVE");
        db.exec("UPDATE entries SET value = value");
        ::raise(SIGSTOP);
    };
    StoppedHolder holder(holdExclusively);
    ASSERT_TRUE(holder.stopped());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        boundedOutcome([this] { Suite(file(), std::chrono::milliseconds(300)); }, [&] { holder.kill(); }),
        "error");
    // The lower bound shows that the open used its whole wait and did not fail at the first busy
    // answer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

    // Released while the open is retrying: the open goes through.
    std::optional<Suite> opened;
    auto opening = std::async(std::launch::async, [&] { opened.emplace(file(), std::chrono::seconds(20)); });
    holder.kill();
    // This waits for the opening thread and rethrows its error, so opened holds a suite when the
    // next line reads it.
    opening.get();
    EXPECT_EQ(opened->integer("kept"), 1);
}

}  // namespace
}  // namespace platform::defaults
