#include "Logger/FileLogger.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Foundation/Error.h"
#include "SystemLog/LogFiles.h"

namespace tessel {

namespace fs = std::filesystem;
using platform::foundation::Date;
using platform::systemlog::Level;

namespace {

// After a batch the writer lets the next lines gather this long before it writes again: a
// transfer of many small files logs several lines per file from several threads, and a wake-up
// and a file append per line cost more than the lines. A flush or the logger's end cuts the wait
// short; an error or a fault reaches the system log on the caller's thread anyway.
constexpr auto kLineGathering = std::chrono::milliseconds(5);

// The second and the millisecond of a date. The double is first rounded to the microsecond, so
// .120 stored as .11999988 still reads 120, and then truncated to the millisecond.
struct Stamp {
    std::time_t second;
    int millis;
};
Stamp stampOf(Date date) {
    const auto micros = static_cast<long long>(std::llround(platform::foundation::unixSeconds(date) * 1e6));
    long long second = micros / 1000000, rest = micros % 1000000;
    if (rest < 0) {
        rest += 1000000;
        second -= 1;
    }
    return {static_cast<std::time_t>(second), static_cast<int>(rest / 1000)};
}
std::time_t wholeSeconds(Date date) {
    return stampOf(date).second;
}

std::tm localTime(std::time_t seconds) {
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

// The calendar day `days` away from `date`, in local time. Noon keeps a daylight-saving change
// from moving the result to another day.
std::tm shiftedDay(const std::tm& date, int days) {
    std::tm shifted{};
    shifted.tm_year = date.tm_year;
    shifted.tm_mon = date.tm_mon;
    shifted.tm_mday = date.tm_mday + days;
    shifted.tm_hour = 12;
    shifted.tm_isdst = -1;
    std::mktime(&shifted);
    return shifted;
}

// Whether `fileName` holds a match of the purge pattern ".*-<month>-.*-<name>\\...." anywhere:
// "-<month>-", later "-<name>." and three more characters that are not line ends.
bool matchesPurgePattern(const std::string& fileName, long month, const std::string& name) {
    // Appended piece by piece: g++ 12 takes "text" + std::string for an overflow at -O2 (GCC bug
    // 105329).
    std::string monthPart = "-";
    monthPart += std::to_string(month);
    monthPart += '-';
    const std::string namePart = "-" + name + ".";
    const size_t first = fileName.find(monthPart);
    if (first == std::string::npos) return false;
    for (size_t at = fileName.find(namePart, first + monthPart.size()); at != std::string::npos;
         at = fileName.find(namePart, at + 1)) {
        const size_t tail = at + namePart.size();
        if (tail + 3 > fileName.size()) return false;
        if (fileName.find_first_of("\r\n", tail) >= tail + 3) return true;
    }
    return false;
}

void report(const FileLogger::SystemLoggerPtr& logger, Level level, const std::string& text) {
    if (logger) logger->log(level, text);
}

std::string describe(const std::exception& error) {
    return error.what();
}

// "yyyy-MM-dd HH:mm:ss" of a second, in local time.
std::string secondText(std::time_t second) {
    std::tm parts = localTime(second);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// ".SSS", the level letter, " [category] ", the message and the end of the line.
void appendLineTail(std::string& out, Date time, LogType type, const std::string& category,
                    const std::string& message) {
    char text[8];
    std::snprintf(text, sizeof text, ".%03d ", stampOf(time).millis);
    out += text;
    out += FileLogger::levelLetter(type);
    out += " [";
    out += platform::systemlog::escapeControlCharacters(category);
    out += "] ";
    out += platform::systemlog::escapeControlCharacters(message);
    out += '\n';
}

FileLogger* exitFlushTarget = nullptr;
}  // namespace

FileLogger::FileLogger(std::string name)
    : FileLogger(
          std::move(name), [] { return platform::foundation::now(); }, [] { return defaultLogFolder(); }) {}

FileLogger::FileLogger(std::string name, Clock clock, LogFolder logFolder)
    : name_(std::move(name)), clock_(std::move(clock)), logFolder_(std::move(logFolder)) {
    writer_ = std::thread([this] { run(); });
}

FileLogger::~FileLogger() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void FileLogger::log(LogType type, std::string category, std::string message, SystemLoggerPtr logger) {
    enqueue(Record{clock_(), type, false, std::move(category), std::move(message), std::move(logger)});
}

void FileLogger::log(LogType type, SystemLoggerPtr source, std::string message, bool toSystemLog) {
    // An error or a fault goes to the system log before the call returns: it is the record that
    // must survive a crash of the process a moment later. Lower levels are sent by the writer,
    // which keeps their call cheap.
    if (toSystemLog && source && sentOnCallersThread(type)) {
        source->log(systemLevel(type), message);
        toSystemLog = false;
    }
    enqueue(Record{clock_(), type, toSystemLog, {}, std::move(message), std::move(source)});
}

bool FileLogger::sentOnCallersThread(LogType type) {
    return type == LogType::error || type == LogType::fault;
}

void FileLogger::enqueue(Record record) {
    bool wasIdle;
    {
        std::lock_guard lock(mutex_);
        wasIdle = pending_.empty() && !writing_;
        pending_.push_back(std::move(record));
        ++enqueuedCount_;
    }
    // The writer sleeps only with nothing pending and nothing in hand, so one wake per burst.
    if (wasIdle) wake_.notify_one();
}

bool FileLogger::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (writer_.get_id() == std::this_thread::get_id()) return false;
    const std::uint64_t target = enqueuedCount_;
    ++flushWaiters_;
    wake_.notify_one();
    const bool written = written_.wait_for(lock, timeout, [&] { return writtenCount_ >= target; });
    --flushWaiters_;
    return written;
}

void FileLogger::flushAtExit() {
    exitFlushTarget = this;
    std::atexit([] {
        if (exitFlushTarget) exitFlushTarget->flush(std::chrono::seconds(2));
    });
}

void FileLogger::run() {
    std::vector<Record> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!batch.empty()) {
                writtenCount_ += batch.size();
                written_.notify_all();
                batch.clear();
                // Still marked as writing, so the lines queued meanwhile wake nobody.
                wake_.wait_for(lock, kLineGathering, [&] { return stopping_ || flushWaiters_ > 0; });
            }
            writing_ = false;
            wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
            if (pending_.empty()) return;  // stopping, and everything is written
            batch.swap(pending_);
            writing_ = true;
        }
        write(batch);
    }
}

void FileLogger::write(std::vector<Record>& batch) {
    // Lines of one day file are gathered and appended with one open, write and close.
    std::string buffer;
    std::optional<fs::path> current;
    SystemLoggerPtr reporter;
    auto writeOut = [&] {
        if (!current || buffer.empty()) return;
        try {
            platform::systemlog::appendToFile(*current, buffer);
        } catch (const std::exception& error) {
            report(reporter, Level::error, "Error while writing on the log file " + describe(error));
        }
        buffer.clear();
    };
    for (auto& record : batch) {
        if (record.toSystemLog && record.logger) record.logger->log(systemLevel(record.type), record.message);
        // The lines gathered so far reach their own day's file before a new day's maintenance
        // archives and removes that file; written after it, they would land in a stray file that
        // a later archive of the same name replaces.
        const Day day = dayOf(record.time);
        if (day > currentDay_) writeOut();
        auto file = logFileURL(day, record.logger);
        if (!file) continue;
        if (file != current) {
            writeOut();
            current = std::move(file);
        }
        reporter = record.logger;
        appendLine(buffer, record);
    }
    writeOut();
}

void FileLogger::appendLine(std::string& buffer, const Record& record) {
    // Lines of one second share their "yyyy-MM-dd HH:mm:ss" text: one calendar conversion a second.
    const std::time_t second = wholeSeconds(record.time);
    if (second != prefixSecond_) {
        prefix_ = secondText(second);
        prefixSecond_ = second;
    }
    buffer += prefix_;
    const std::string& category =
        record.category.empty() && record.logger ? record.logger->category() : record.category;
    appendLineTail(buffer, record.time, record.type, category, record.message);
}

std::string FileLogger::formatLine(Date time, LogType type, const std::string& category,
                                   const std::string& message) {
    std::string line = secondText(wholeSeconds(time));
    appendLineTail(line, time, type, category, message);
    return line;
}

FileLogger::Day FileLogger::dayOf(Date date) {
    const std::tm parts = localTime(wholeSeconds(date));
    return Day{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::optional<fs::path> FileLogger::logFileURL(Day day, const SystemLoggerPtr& logger) {
    // A line stamped on a day before the current one (stamped just before midnight by one thread
    // and queued just after a line of the next day by another, or a clock set back) goes to the
    // current file: its own day's file may already be archived, and a new one would be lost when
    // archived over the first.
    if (logFileURL_ && day <= currentDay_) return logFileURL_;
    const std::int64_t year = day.year, month = day.month;

    auto logFolder = logFolder_();
    if (!logFolder) {
        report(logger, Level::error, "No logger defined");
        return std::nullopt;
    }
    const fs::path yearFolder = *logFolder / std::to_string(year);
    try {
        platform::systemlog::createPrivateDirectories(yearFolder);
    } catch (const std::exception& error) {
        // The cache stays as it was, so the next line tries again.
        report(logger, Level::error, "Error while writing on the log file " + describe(error));
        return std::nullopt;
    }
    logFileURL_ = yearFolder / dayFileName(year, month, day.day, name_);
    currentDay_ = day;
    std::tm parts{};
    parts.tm_year = static_cast<int>(year - 1900);
    parts.tm_mon = static_cast<int>(month - 1);
    parts.tm_mday = static_cast<int>(day.day);
    purgeOldLogs(parts, *logFolder, logger);
    compressPreviousLog(parts, *logFolder, logger);
    return logFileURL_;
}

void FileLogger::purgeOldLogs(const std::tm& date, const fs::path& logFolder, const SystemLoggerPtr& logger) {
    // Last year's files of this logger from January up to the current month.
    const long lastYear = date.tm_year + 1900 - 1;
    const long month = date.tm_mon + 1;
    auto failed = [&](const std::string& why) {
        report(logger, Level::error,
               "Cannot remove old logs for " + std::to_string(lastYear) + "/" + std::to_string(month) + ": " +
                   why);
    };
    const fs::path folder = logFolder / std::to_string(lastYear);
    std::vector<fs::path> entries;
    std::error_code listing;
    for (fs::directory_iterator it(folder, listing), end; !listing && it != end; it.increment(listing))
        entries.push_back(it->path());
    if (listing) return failed(listing.message() + " (" + folder.string() + ")");
    if (entries.empty()) return;

    for (long k = 1; k <= month; ++k) {
        // The month stands between two dashes and the logger's name follows the day, so month 1
        // never takes months 10 to 12 and a day is never read as a month.
        for (const auto& entry : entries) {
            if (!matchesPurgePattern(entry.filename().string(), k, name_)) continue;
            std::error_code removal;
            if (!fs::remove(entry, removal) && removal)
                return failed(removal.message() + " (" + entry.string() + ")");
        }
    }
}

void FileLogger::compressPreviousLog(const std::tm& date, const fs::path& logFolder,
                                     const SystemLoggerPtr& logger) {
    const std::tm previous = shiftedDay(date, -1);
    const std::int64_t year = previous.tm_year + 1900;
    const fs::path source =
        logFolder / std::to_string(year) / dayFileName(year, previous.tm_mon + 1, previous.tm_mday, name_);
    std::error_code missing;
    if (!fs::exists(source, missing)) return;  // no process ran that day
    fs::path archive = source;
    archive.replace_extension(".zip");
    try {
        platform::systemlog::zipSingleFile(source, archive);
        std::error_code removal;
        if (!fs::remove(source, removal) && removal)
            throw fs::filesystem_error("Cannot remove", source, removal);
    } catch (const std::exception& error) {
        report(logger, Level::defaultLevel, "Failed to compress log file: " + describe(error));
    }
}

Level FileLogger::systemLevel(LogType type) {
    switch (type) {
        case LogType::defaultType:
            return Level::defaultLevel;
        case LogType::info:
            return Level::info;
        case LogType::debug:
            return Level::debug;
        case LogType::error:
            return Level::error;
        case LogType::fault:
            return Level::fault;
    }
    return Level::defaultLevel;
}

char FileLogger::levelLetter(LogType type) {
    switch (type) {
        case LogType::defaultType:
            return ' ';
        case LogType::info:
            return 'I';
        case LogType::debug:
            return 'D';
        case LogType::error:
            return 'E';
        case LogType::fault:
            return 'F';
    }
    return '?';
}

std::string FileLogger::dayFileName(std::int64_t year, std::int64_t month, std::int64_t day,
                                    const std::string& name, const char* extension) {
    return std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) + "-" + name +
           extension;
}

std::optional<fs::path> FileLogger::defaultLogFolder() {
    auto state = platform::systemlog::userStateFolder();
    if (!state) return std::nullopt;
    const std::string appName = ServiceRegistry::shared().get<AppEnvironmentKey>()->appName();
    return *state / appName / platform::systemlog::executableName() / "Logs";
}

}  // namespace tessel
