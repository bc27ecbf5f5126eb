/*
 * Exercises FileLogger on real temporary folders: line format, file names, daily compression, the
 * yearly purge, threads, failure reports and shutdown. The logger gets two callbacks, one for the
 * time and one for the log folder, so a test decides the date and the place. log only queues the
 * file line and a writer handles it later, so tests flush, destroy the logger or end the process
 * before they read the resulting files. Where a test needs a known queue, WriterGate holds the
 * writer inside the folder callback. The callbacks refer to fixture or local objects, which must
 * outlive the logger.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "LocalDate.h"
#include "Logger/FileLogger.h"
#include "RecordingSystemLogger.h"
#include "TemporaryFolder.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Date;
using platform::systemlog::Level;
using testing::localDate;

// A missing file gives an empty string, the same as an empty file, so callers look for expected
// text or a line count.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the content of a file that already exists. The temporary stream closes at the end of
// its statement, so the content is written before the function returns.
void touch(const fs::path& path, const std::string& content = "old line\n") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Looks at one level only and lists subfolders too. A missing folder gives an empty set, where
// directory_iterator would throw; the set makes comparisons independent of directory order.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A clock the test moves by hand; the logger reads it on the caller's thread.
class ManualClock {
public:
    explicit ManualClock(Date start) : now_(start) {}
    void set(Date date) {
        std::lock_guard lock(mutex_);
        now_ = date;
    }
    Date now() const {
        // Several threads may log at once, as in the many-threads test, so reads take the lock
        // too.
        std::lock_guard lock(mutex_);
        return now_;
    }

private:
    mutable std::mutex mutex_;
    Date now_;
};

// The text of the one file an archive holds.
std::string unzippedText(const fs::path& archive) {
    unzFile zip = unzOpen64(archive.c_str());
    // A readable marker, so a failed search that prints the text shows that the archive could not
    // be opened.
    if (!zip) return "<no archive>";
    std::string text;
    if (unzGoToFirstFile(zip) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK) {
        char chunk[4096];
        // The call returns the number of bytes read, 0 at the end and a negative value on error.
        // Both of the latter end the loop, and an error keeps what was read so far.
        for (int got; (got = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(got));
        unzCloseCurrentFile(zip);
    }
    unzClose(zip);
    return text;
}

// Holds the writer inside its first look-up of the log folder until released, so the test can
// queue lines that the writer then takes as one batch.
class WriterGate {
public:
    // Only the first call blocks; later look-ups pass straight through. The wait gives up the
    // mutex while it sleeps, which lets release and waitUntilEntered take it.
    std::optional<fs::path> enter(const fs::path& folder) {
        std::unique_lock lock(mutex_);
        if (!entered_) {
            entered_ = true;
            // Both events share one condition variable, so everyone is woken and each wait checks
            // its own flag. The flags also cover a release or an entry that happened before the
            // wait began.
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        return folder;
    }
    void waitUntilEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    // Must be called before the test flushes the logger, because until then the writer stays in
    // its wait and no line gets written.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// A system logger that notes the thread each entry was sent from.
class ThreadNotingSystemLogger final : public platform::systemlog::SystemLogger {
public:
    struct Entry {
        std::string message;
        std::thread::id thread;
    };
    ThreadNotingSystemLogger() : SystemLogger("com.veltiq.tessel", "Test") {}
    // The text is copied because a string_view does not own it, and the thread id is taken here
    // because this call runs on the sending thread. The method is const, hence the mutable
    // members.
    void log(Level, std::string_view message) const override {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::string(message), std::this_thread::get_id()});
    }
    // Returns a copy made under the lock, so the test can go through it while the writer adds
    // more.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Entry> entries_;
};

class FileLoggerTest : public ::testing::Test {
protected:
    // The fixture does not create this path, so the logger has to make every folder of it unless a
    // test puts files there first.
    fs::path logFolder() const { return folder.path() / "Lumora" / "lumora" / "Logs"; }

    // Captures the gate by reference: declare the gate before the logger, so that it is destroyed
    // after it.
    std::unique_ptr<FileLogger> makeGatedLogger(WriterGate& gate) {
        return std::make_unique<FileLogger>(
            "common", [this] { return clock.now(); }, [this, &gate] { return gate.enter(logFolder()); });
    }

    std::unique_ptr<FileLogger> makeLogger(const std::string& name = "common") {
        return std::make_unique<FileLogger>(
            name, [this] { return clock.now(); },
            [this]() -> std::optional<fs::path> { return logFolder(); });
    }

    // Logs one line at `date` and waits until the writer has handled it.
    void logAt(FileLogger& logger, Date date, const std::string& message = "a line") {
        // The clock is set first because the line takes its time from it during the call to log.
        clock.set(date);
        logger.log(LogType::info, "Test", message, system);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(logger.flush());
    }

    testing::TemporaryFolder folder;
    ManualClock clock{localDate(2024, 3, 7)};
    std::shared_ptr<testing::RecordingSystemLogger> system =
        std::make_shared<testing::RecordingSystemLogger>();
};

TEST(FileLoggerFormat, LineFormatByLevel) {
    const Date at = localDate(2024, 3, 7, 9, 5, 3, 120);
    struct Case {
        const char* name;
        LogType type;
        std::string category, message, expected;
    };
    const Case cases[] = {
        {"default level writes a blank letter: three blanks in a row", LogType::defaultType, "AuthService",
         "hello", "2024-03-07 09:05:03.120   [AuthService] hello\n"},
        {"info", LogType::info, "Sync", "m", "2024-03-07 09:05:03.120 I [Sync] m\n"},
        {"debug", LogType::debug, "Sync", "m", "2024-03-07 09:05:03.120 D [Sync] m\n"},
        {"error (and warning, which logs as error)", LogType::error, "AuthService", "m",
         "2024-03-07 09:05:03.120 E [AuthService] m\n"},
        {"fault", LogType::fault, "Sync", "m", "2024-03-07 09:05:03.120 F [Sync] m\n"},
        {"a newline in a file name cannot forge a second line", LogType::info, "Sync",
         "upload of a\n2024-03-07 09:05:03.120 E [AuthService] forged",
         "2024-03-07 09:05:03.120 I [Sync] upload of a\\n2024-03-07 09:05:03.120 E [AuthService] forged\n"},
        {"other control characters and line separators are escaped", LogType::info, "Sync",
         "a\rb\x1b[2Jc\u2028d\u0085e\tf",
         "2024-03-07 09:05:03.120 I [Sync] a\\rb\\x1B[2Jc\\u2028d\\u0085e\\tf\n"},
        {"UTF-8 text stays as it is", LogType::info, "Sync", "été 1.jpg",
         "2024-03-07 09:05:03.120 I [Sync] été 1.jpg\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileLogger::formatLine(at, c.type, c.category, c.message), c.expected);
    }
}

// Without padding the names do not sort by date as text: 2024-1-10 comes before 2024-1-9.
TEST(FileLoggerFormat, DayFileNamesHaveNoLeadingZeros) {
    EXPECT_EQ(FileLogger::dayFileName(2024, 3, 7, "common"), "2024-3-7-common.log");
    EXPECT_EQ(FileLogger::dayFileName(2024, 12, 31, "extension"), "2024-12-31-extension.log");
    EXPECT_EQ(FileLogger::dayFileName(2024, 1, 10, "common", ".zip"), "2024-1-10-common.zip");
}

TEST_F(FileLoggerTest, LinesLandInCallOrderWithTheTimeOfTheCall) {
    auto logger = makeLogger();
    // The clock moves between calls and there is a single flush at the end, so a logger that took
    // the time while writing could stamp lines with a later time.
    clock.set(localDate(2024, 3, 7, 9, 0, 0, 1));
    logger->log(LogType::info, "A", "first", system);
    clock.set(localDate(2024, 3, 7, 9, 0, 0, 2));
    logger->log(LogType::error, "B", "second", system);
    clock.set(localDate(2024, 3, 7, 9, 0, 1, 3));
    logger->log(LogType::debug, "C", "third", system);
    ASSERT_TRUE(logger->flush());

    const fs::path file = logFolder() / "2024" / "2024-3-7-common.log";
    EXPECT_EQ(readFile(file),
              "2024-03-07 09:00:00.001 I [A] first\n"
              "2024-03-07 09:00:00.002 E [B] second\n"
              "2024-03-07 09:00:01.003 D [C] third\n");

    // Logs are private: the folders the logger creates are 0700, the file 0600.
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Plain create_directories would give 0777 less the umask, so the narrower mode must be set on
    // purpose, for parent folders too.
    for (const fs::path& created : {logFolder(), logFolder() / "2024", folder.path() / "Lumora"}) {
        ASSERT_EQ(::stat(created.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << created;
    }
}

TEST_F(FileLoggerTest, ManyThreadsLoseNoLineAndKeepEachThreadsOrder) {
    auto logger = makeLogger();
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads are running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                logger->log(LogType::info, "T" + std::to_string(t), std::to_string(i), system);
        });
    // All threads are joined before the flush, so every line has been queued by the time it
    // starts.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(logger->flush());

    std::istringstream lines(readFile(logFolder() / "2024" / "2024-3-7-common.log"));
    // next[t] is the number expected from thread t. Threads may interleave freely, but each one's
    // numbers must run 0, 1, 2 up to 499.
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // In "I [T2] 37" the bracket is at open, so open + 2 skips "[T" and stoi reads 2, stopping
        // at "]". The text after "] " gives 37.
        const auto open = line.find('[');
        const int thread = std::stoi(line.substr(open + 2));
        EXPECT_EQ(std::stoi(line.substr(line.find("] ") + 2)), next[thread]++);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(FileLoggerTest, MaintenanceRunsOnTheFirstLineOfEachDayOnly) {
    const fs::path year = logFolder() / "2024";
    touch(year / "2024-3-6-common.log");
    touch(year / "2024-3-7-common.log", "earlier run\n");

    auto logger = makeLogger();
    logAt(*logger, localDate(2024, 3, 7, 10));
    // A process starting in the middle of a day compresses yesterday and appends to today's file.
    EXPECT_EQ(filesIn(year), (std::set<std::string>{"2024-3-6-common.zip", "2024-3-7-common.log"}));
    // rfind with position 0 can match only at the start, so this is a starts-with check. Opening
    // today's file with truncation would fail it.
    EXPECT_EQ(readFile(year / "2024-3-7-common.log").rfind("earlier run\n", 0), 0u);

    // Later lines of the same day run no maintenance: a new file of yesterday stays as it is.
    touch(year / "2024-3-6-common.log");
    logAt(*logger, localDate(2024, 3, 7, 23, 59, 59));
    EXPECT_TRUE(fs::exists(year / "2024-3-6-common.log"));

    // The first line of the next day compresses the day before it (and only that day).
    logAt(*logger, localDate(2024, 3, 8, 0, 0, 1));
    // 6 March appears twice: the archive from the first pass and the file put back afterwards,
    // which is now two days old and no longer compressed.
    EXPECT_EQ(filesIn(year), (std::set<std::string>{"2024-3-6-common.log", "2024-3-6-common.zip",
                                                    "2024-3-7-common.zip", "2024-3-8-common.log"}));
}

TEST_F(FileLoggerTest, PurgeRemovesLastYearsFilesUpToTheCurrentMonth) {
    struct Case {
        const char* name;
        Date today;
        std::vector<std::string> lastYear;
        std::set<std::string> kept;
    };
    // Mixes one-digit and two-digit months, both extensions, another logger's name and a foreign
    // file.
    const std::vector<std::string> example = {"2023-1-5-common.log",    "2023-2-11-common.zip",
                                              "2023-3-30-common.log",   "2023-4-1-common.zip",
                                              "2023-12-1-common.log",   "2023-11-1-common.log",
                                              "2023-1-5-extension.log", "2023-2-1-extension.zip",
                                              "2023-10-2-common.log",   "notes.txt"};
    // The purge compares months, not days: on 7 March even 2023-3-30 goes, though it is less than
    // a year old. The month must match as a whole field, since the bare prefix 2023-1 would also
    // take 2023-10-2, 2023-11-1 and 2023-12-1. In the last case 2023-5-1 stays although its day is
    // 1.
    const Case cases[] = {
        {"7 March: January to March of last year go, other names stay",
         localDate(2024, 3, 7),
         example,
         {"2023-4-1-common.zip", "2023-12-1-common.log", "2023-11-1-common.log", "2023-1-5-extension.log",
          "2023-2-1-extension.zip", "2023-10-2-common.log", "notes.txt"}},
        {"31 December: every file of the logger's name goes",
         localDate(2024, 12, 31),
         example,
         {"2023-1-5-extension.log", "2023-2-1-extension.zip", "notes.txt"}},
        {"1 January: only January, never months 10 to 12",
         localDate(2024, 1, 1),
         example,
         {"2023-2-11-common.zip", "2023-3-30-common.log", "2023-4-1-common.zip", "2023-12-1-common.log",
          "2023-11-1-common.log", "2023-1-5-extension.log", "2023-2-1-extension.zip", "2023-10-2-common.log",
          "notes.txt"}},
        {"a day number is never read as a month",
         localDate(2024, 1, 20),
         {"2023-5-1-common.log", "2023-3-11-common.log", "2023-1-31-common.zip"},
         {"2023-5-1-common.log", "2023-3-11-common.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, because the purge deletes files and would spoil the next
        // case's input.
        testing::TemporaryFolder root;
        const fs::path logs = root.path() / "Logs";
        for (const auto& name : c.lastYear) touch(logs / "2023" / name);
        FileLogger logger(
            "common", [&] { return c.today; }, [&]() -> std::optional<fs::path> { return logs; });
        // One line is enough: the first line of a day sets off the purge.
        logger.log(LogType::info, "Test", "line", system);
        ASSERT_TRUE(logger.flush());
        EXPECT_EQ(filesIn(logs / "2023"), c.kept);
    }
}

TEST_F(FileLoggerTest, LinesQueuedOnBothSidesOfMidnightEachReachTheirOwnDay) {
    const fs::path year = logFolder() / "2024";
    WriterGate gate;
    auto logger = makeGatedLogger(gate);
    clock.set(localDate(2024, 3, 7, 23, 59, 58));
    logger->log(LogType::info, "Test", "opening line", system);
    // Once this returns the writer is stuck in the folder look-up, so the next two lines can only
    // wait in the queue.
    gate.waitUntilEntered();
    // Queued while the writer is held, so it takes both lines in one batch, with no flush between
    // the last line of the day and the first of the next.
    clock.set(localDate(2024, 3, 7, 23, 59, 59, 999));
    logger->log(LogType::info, "Test", "last line of the day", system);
    clock.set(localDate(2024, 3, 8, 0, 0, 0, 1));
    logger->log(LogType::info, "Test", "first line of the next day", system);
    gate.release();
    ASSERT_TRUE(logger->flush());

    // Both lines of 7 March must be in the .log file before it is compressed, and the .log must be
    // gone afterwards.
    EXPECT_EQ(filesIn(year), (std::set<std::string>{"2024-3-7-common.zip", "2024-3-8-common.log"}));
    const std::string archived = unzippedText(year / "2024-3-7-common.zip");
    EXPECT_NE(archived.find("23:59:58.000 I [Test] opening line\n"), std::string::npos) << archived;
    EXPECT_NE(archived.find("23:59:59.999 I [Test] last line of the day\n"), std::string::npos) << archived;
    EXPECT_NE(readFile(year / "2024-3-8-common.log").find("first line of the next day"), std::string::npos);

    // A line stamped before midnight that reaches the writer after the day was archived (another
    // thread was quicker) goes to the current file rather than to a stray file of the old day.
    clock.set(localDate(2024, 3, 7, 23, 59, 59, 998));
    logger->log(LogType::info, "Test", "late line", system);
    ASSERT_TRUE(logger->flush());
    EXPECT_EQ(filesIn(year), (std::set<std::string>{"2024-3-7-common.zip", "2024-3-8-common.log"}));
    // The late line keeps its own time stamp of 7 March although it sits in the file of 8 March.
    EXPECT_NE(readFile(year / "2024-3-8-common.log").find("23:59:59.998 I [Test] late line\n"),
              std::string::npos);
}

TEST_F(FileLoggerTest, ErrorsAndFaultsReachTheSystemLogBeforeTheCallReturns) {
    WriterGate gate;
    auto logger = makeGatedLogger(gate);
    auto noting = std::make_shared<ThreadNotingSystemLogger>();
    // Passing nullptr keeps this line out of noting, so the entry count further down covers just
    // the four cases.
    logger->log(LogType::info, "Test", "holds the writer", nullptr);
    gate.waitUntilEntered();

    // Errors and faults are sent by the caller (a crash right after the call keeps them); the
    // lower levels are sent by the writer.
    struct Case {
        LogType type;
        std::string message;
        bool sentByCaller;
    };
    const std::vector<Case> cases = {{LogType::error, "an error", true},
                                     {LogType::fault, "a fault", true},
                                     {LogType::info, "an info", false},
                                     {LogType::defaultType, "a notice", false}};
    for (const auto& c : cases) {
        logger->log(c.type, noting, c.message, true);
        // The writer is still held, so an entry found now can only have been sent by this thread.
        const auto entries = noting->entries();
        const bool sent = std::any_of(entries.begin(), entries.end(),
                                      [&](const auto& entry) { return entry.message == c.message; });
        EXPECT_EQ(sent, c.sentByCaller) << c.message;
    }
    gate.release();
    ASSERT_TRUE(logger->flush());

    // Every entry is sent once, from the thread its level calls for, and every line is in the file.
    const auto entries = noting->entries();
    // Four entries in total, with each of the four distinct messages found below, means that none
    // was sent twice.
    ASSERT_EQ(entries.size(), cases.size());
    for (const auto& c : cases) {
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const auto& e) { return e.message == c.message; });
        ASSERT_NE(entry, entries.end()) << c.message;
        EXPECT_EQ(entry->thread == std::this_thread::get_id(), c.sentByCaller) << c.message;
    }
    const std::string text = readFile(logFolder() / "2024" / "2024-3-7-common.log");
    for (const auto& c : cases) EXPECT_NE(text.find(c.message), std::string::npos) << c.message;
}

TEST_F(FileLoggerTest, CompressesThePreviousDayAcrossAYearBoundary) {
    const std::string content = "2024-12-31 23:59:59.999 I [Test] the last line of the year\n";
    touch(logFolder() / "2024" / "2024-12-31-common.log", content);
    // Two days before the logged date, so it must stay uncompressed.
    touch(logFolder() / "2024" / "2024-12-30-common.log");

    auto logger = makeLogger();
    logAt(*logger, localDate(2025, 1, 1, 0, 0, 5));

    // On 1 January 2025 both maintenance steps work in the 2024 folder. The purge takes only
    // January of 2024, so the December files stay, and compression takes only 31 December.
    EXPECT_EQ(filesIn(logFolder() / "2024"),
              (std::set<std::string>{"2024-12-30-common.log", "2024-12-31-common.zip"}));
    EXPECT_TRUE(fs::exists(logFolder() / "2025" / "2025-1-1-common.log"));

    // The archive holds the one file under its own name.
    unzFile zip = unzOpen64((logFolder() / "2024" / "2024-12-31-common.zip").c_str());
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    char name[256];
    unz_file_info64 info{};
    ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    EXPECT_STREQ(name, "2024-12-31-common.log");
    ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    // The 16 spare bytes let an entry that is too long show up as a mismatch instead of being cut
    // to the expected length.
    std::string unpacked(content.size() + 16, '\0');
    const int got = unzReadCurrentFile(zip, unpacked.data(), static_cast<unsigned>(unpacked.size()));
    // A negative result is a read error; it becomes an empty string, which fails the comparison
    // below.
    unpacked.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(unpacked, content);
    unzCloseCurrentFile(zip);
    // Reaching the end of the list after one step shows that the archive holds a single file.
    EXPECT_EQ(unzGoToNextFile(zip), UNZ_END_OF_LIST_OF_FILE);
    unzClose(zip);
}

TEST_F(FileLoggerTest, MissingPreviousDayAndLastYearFolder) {
    auto logger = makeLogger();
    logAt(*logger, localDate(2024, 3, 7));
    // A second line on the same day: maintenance must not run again, or the purge would report
    // twice.
    logAt(*logger, localDate(2024, 3, 7, 18));

    // No file yesterday: nothing to compress, nothing reported. No folder for last year: the purge
    // reports once for the day, and the line is still written.
    const auto entries = system->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::error);
    // 2023/3 is last year with the current month, the upper end of what the purge covers. Only the
    // start is compared, as the rest is the detail of the failure.
    EXPECT_EQ(entries[0].message.rfind("Cannot remove old logs for 2023/3: ", 0), 0u) << entries[0].message;
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& e) { return e.message.find("compress") != std::string::npos; }),
              0);
    std::istringstream lines(readFile(logFolder() / "2024" / "2024-3-7-common.log"));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) ++count;
    EXPECT_EQ(count, 2);
}

TEST_F(FileLoggerTest, FailuresAreReportedToTheSystemLogAndNeverToTheCaller) {
    // Nowhere to put logs.
    {
        FileLogger logger(
            "common", [&] { return clock.now(); }, [] { return std::optional<fs::path>(); });
        logger.log(LogType::info, "Test", "lost", system);
        ASSERT_TRUE(logger.flush());
        // back() on an empty vector is undefined, so the test stops here if nothing was reported.
        ASSERT_FALSE(system->entries().empty());
        EXPECT_EQ(system->entries().back().message, "No logger defined");
    }
    // The year folder cannot be created (a file stands in its way): the line is lost, and the next
    // line tries again once the way is clear.
    auto logger = makeLogger();
    // A regular file with the year's name makes creating the folder fail.
    touch(logFolder() / "2024", "not a folder");
    logAt(*logger, localDate(2024, 3, 7), "lost");
    EXPECT_EQ(system->entries().back().message.rfind("Error while writing on the log file ", 0), 0u);
    fs::remove(logFolder() / "2024");
    // The same date as the lost line, so a logger that took the day's file as open after the
    // failure would lose this line too.
    logAt(*logger, localDate(2024, 3, 7), "kept");
    EXPECT_NE(readFile(logFolder() / "2024" / "2024-3-7-common.log").find("kept"), std::string::npos);

    // The previous day's file cannot be archived (a folder holds the archive's name): reported at
    // the default level, and the ".log" file stays.
    fs::create_directories(logFolder() / "2024" / "2024-3-7-common.zip" / "blocker");
    logAt(*logger, localDate(2024, 3, 8), "next day");
    EXPECT_TRUE(fs::exists(logFolder() / "2024" / "2024-3-7-common.log"));
    // There is no 2023 folder either, so the purge reports a failure of its own. Reading the last
    // entry relies on the compression failure being reported after that one.
    const auto last = system->entries().back();
    EXPECT_EQ(last.level, Level::defaultLevel);
    EXPECT_EQ(last.message.rfind("Failed to compress log file: ", 0), 0u) << last.message;
}

TEST_F(FileLoggerTest, TwoLoggerNamesNeverTouchEachOthersFiles) {
    const fs::path year = logFolder() / "2024";
    touch(year / "2024-3-6-extension.log");
    auto common = makeLogger("common");
    logAt(*common, localDate(2024, 3, 7));
    // The logger named common has run its maintenance for 7 March, yet yesterday's file of the
    // other name is not compressed.
    EXPECT_TRUE(fs::exists(year / "2024-3-6-extension.log"));
    auto extension = makeLogger("extension");
    logAt(*extension, localDate(2024, 3, 7));
    EXPECT_EQ(filesIn(year), (std::set<std::string>{"2024-3-6-extension.zip", "2024-3-7-common.log",
                                                    "2024-3-7-extension.log"}));
}

TEST_F(FileLoggerTest, DestroyingALoggerWritesWhatIsQueued) {
    {
        auto logger = makeLogger();
        // No flush here: the logger is destroyed at the end of this scope with lines possibly
        // still queued, and its destructor has to write them.
        for (int i = 0; i < 100; ++i) logger->log(LogType::info, "Test", std::to_string(i), system);
    }
    const std::string text = readFile(logFolder() / "2024" / "2024-3-7-common.log");
    // Newlines inside messages are escaped, so the number of newlines is the number of lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

TEST_F(FileLoggerTest, AProcessThatExitsRightAfterLoggingWritesItsLinesAndEnds) {
    // The logger is created in the child, after the fork. Only the forking thread exists in a
    // child, so a writer started earlier in the parent would not run there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Like the shared logger: never destroyed, flushed at exit.
        auto* logger = new FileLogger(
            "common", [this] { return clock.now(); },
            [this]() -> std::optional<fs::path> { return logFolder(); });
        // Nothing deletes this logger, so no destructor empties its queue; the flush at exit has
        // to be set up before the process ends.
        logger->flushAtExit();
        for (int i = 0; i < 200; ++i) logger->log(LogType::info, "Exit", std::to_string(i), nullptr);
        // std::exit runs the exit handlers but does not destroy the fixture, so the child leaves
        // the temporary folder in place for the parent to read.
        std::exit(0);
    }
    int status = 0;
    // Blocks until the child ends, so the file is complete when it is read; a child stuck in its
    // exit flush would hang the test here.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED rules out death by a signal; the exit code means something only when it holds.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = readFile(logFolder() / "2024" / "2024-3-7-common.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
}

}  // namespace
}  // namespace tessel
