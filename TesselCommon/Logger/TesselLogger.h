#pragma once
// The logging front end every component uses: one logger per category (the owner's type name).
// Each message goes to the system log and to the process's daily log file.

#include <string>

namespace tessel {

enum class LogType { defaultType, info, debug, error, fault };

class TesselLogger {
public:
    explicit TesselLogger(std::string category);
    virtual ~TesselLogger() = default;

    virtual void log(LogType level, const std::string& message) const;
    virtual void debug(const std::string& message) const { log(LogType::debug, message); }
    virtual void info(const std::string& message) const { log(LogType::info, message); }
    // There is no separate warning level: a warning is logged as an error.
    virtual void warning(const std::string& message) const { log(LogType::error, message); }
    virtual void error(const std::string& message) const { log(LogType::error, message); }

    const std::string& category() const { return category_; }

private:
    std::string category_;
};

}  // namespace tessel
