#pragma once
// A logger of the system log for one subsystem and category: journald, with the subsystem and
// the category as fields of each entry; standard error when no journald listens.

#include <string>
#include <string_view>

namespace platform::systemlog {

// The levels a caller chooses; `defaultLevel` is the everyday level (a notice for syslog).
enum class Level { defaultLevel, info, debug, error, fault };

// The syslog priority (LOG_NOTICE, LOG_INFO, ...) journald records for a level.
int syslogPriority(Level level);

class SystemLogger {
public:
    SystemLogger(std::string subsystem, std::string category);
    virtual ~SystemLogger() = default;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Debug entries are off, as on a desktop where nobody asked for them; the rest are on.
    virtual bool isEnabled(Level level) const;
    // Sends one entry; never fails its caller (a lost entry is better than a failing log call).
    virtual void log(Level level, std::string_view message) const;

private:
    std::string subsystem_;
    std::string category_;
};

// The message with control characters and Unicode line separators written as escapes
// ("\n", "\x1B", "\u2028"), so text from outside (a file name, a server message) cannot start a
// line of its own in a log file or on a terminal.
std::string escapeControlCharacters(std::string_view text);

}  // namespace platform::systemlog
