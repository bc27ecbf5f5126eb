#pragma once
// The logging front end every component uses: one logger per category (the owner's type name).
// Each message goes to the system log and to the process's daily log file.

#include <memory>
#include <string>

#include "Logger/LogType.h"

namespace platform::systemlog {
class SystemLogger;
}

namespace tessel {

class FileLogger;

class TesselLogger {
public:
    static constexpr const char* kSubsystem = "com.veltiq.tessel";

    explicit TesselLogger(std::string category);
    virtual ~TesselLogger();

    virtual void log(LogType level, const std::string& message) const;
    virtual void debug(const std::string& message) const { log(LogType::debug, message); }
    virtual void info(const std::string& message) const { log(LogType::info, message); }
    // There is no separate warning level: a warning is logged as an error.
    virtual void warning(const std::string& message) const { log(LogType::error, message); }
    virtual void error(const std::string& message) const { log(LogType::error, message); }

    const std::string& category() const { return category_; }

    // The process's "common" daily file logger, built on first use and kept until the process ends.
    static FileLogger& sharedFileLogger();

private:
    std::string category_;
    std::shared_ptr<const platform::systemlog::SystemLogger> logger_;
};

}  // namespace tessel
