#pragma once
// The daily log file of one logger name ("common", "extension"): one line per message, a folder
// per year, and once a day the purge of last year's files and the zip of the previous day.
// Callers only read the clock and queue the message; one writer thread per logger does the rest.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Date.h"
#include "Logger/LogType.h"
#include "SystemLog/SystemLogger.h"

namespace tessel {

class FileLogger {
public:
    using Clock = std::function<platform::foundation::Date()>;
    // The application's log folder, the one holding a folder per year; absent when no place for
    // logs can be formed. Asked each time the day's file is computed.
    using LogFolder = std::function<std::optional<std::filesystem::path>()>;
    using SystemLoggerPtr = std::shared_ptr<const platform::systemlog::SystemLogger>;

    explicit FileLogger(std::string name);
    FileLogger(std::string name, Clock clock, LogFolder logFolder);
    // Writes every line already queued, then stops the writer.
    ~FileLogger();

    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Queues one line stamped with the time of the call. `logger` receives this logger's own
    // failures (unwritable file, failed purge or zip); with none they are silent.
    void log(LogType type, std::string category, std::string message, SystemLoggerPtr logger);
    // The same, with the category taken from `source`, which also receives the failures and, when
    // `toSystemLog` is set, the message itself: errors and faults before the call returns, lower
    // levels from the writer, in call order.
    void log(LogType type, SystemLoggerPtr source, std::string message, bool toSystemLog);
    // Whether the system log entry of a level is sent on the caller's thread.
    static bool sentOnCallersThread(LogType type);

    // Waits until every line queued before the call is written; false when the time ran out.
    bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Makes process exit wait (a short while at most) for the lines still queued.
    void flushAtExit();

    const std::string& name() const { return name_; }

    static platform::systemlog::Level systemLevel(LogType type);
    static char levelLetter(LogType type);
    // "2024-3-7-common.log": plain decimal numbers, no leading zeros.
    static std::string dayFileName(std::int64_t year, std::int64_t month, std::int64_t day,
                                   const std::string& name, const char* extension = ".log");
    // "2024-03-07 09:05:03.120 E [AuthService] message\n" (local time).
    static std::string formatLine(platform::foundation::Date time, LogType type, const std::string& category,
                                  const std::string& message);
    // The state folder, then appName of the installed edition, the executable's name and "Logs".
    static std::optional<std::filesystem::path> defaultLogFolder();

private:
    struct Record {
        platform::foundation::Date time;
        LogType type;
        bool toSystemLog;
        std::string category;  // empty: the category of `logger`
        std::string message;
        SystemLoggerPtr logger;
    };

    // A calendar day in local time.
    struct Day {
        std::int64_t year = 1, month = 1, day = 1;
        auto operator<=>(const Day&) const = default;
    };
    static Day dayOf(platform::foundation::Date date);

    void enqueue(Record record);
    void run();
    void write(std::vector<Record>& batch);
    std::optional<std::filesystem::path> logFileURL(Day day, const SystemLoggerPtr& logger);
    void purgeOldLogs(const std::tm& date, const std::filesystem::path& logFolder,
                      const SystemLoggerPtr& logger);
    void compressPreviousLog(const std::tm& date, const std::filesystem::path& logFolder,
                             const SystemLoggerPtr& logger);
    void appendLine(std::string& buffer, const Record& record);

    const std::string name_;
    const Clock clock_;
    const LogFolder logFolder_;

    // Writer-thread state: the day file last computed and its calendar date.
    std::optional<std::filesystem::path> logFileURL_;
    Day currentDay_;
    std::time_t prefixSecond_ = -1;
    std::string prefix_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::vector<Record> pending_;
    std::uint64_t enqueuedCount_ = 0;
    std::uint64_t writtenCount_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    int flushWaiters_ = 0;  // callers of flush() waiting: the writer writes without gathering
    std::thread writer_;
};

}  // namespace tessel
