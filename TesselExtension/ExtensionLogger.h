#pragma once
// The sync extension's logging front end: like TesselLogger, each message goes to the system log
// and to a daily file, but to the extension's own file "extension", so its lines do not mix with
// those the shared library writes to "common" in the same process. One logger per category
// ("extension", "repository", "enumerator"); all share one file writer.

#include <functional>
#include <memory>
#include <string>

#include "Logger/LogType.h"

namespace platform::systemlog {
class SystemLogger;
}

namespace tessel {

class FileLogger;

class ExtensionLogger {
public:
    static constexpr const char* kSubsystem = "com.veltiq.tessel";
    static constexpr const char* kFileName = "extension";

    explicit ExtensionLogger(std::string category);
    ExtensionLogger(std::string category, std::shared_ptr<const platform::systemlog::SystemLogger> logger);

    void log(LogType level, const std::string& message) const;
    void debug(const std::string& message) const { log(LogType::debug, message); }
    void info(const std::string& message) const { log(LogType::info, message); }
    // There is no separate warning level: a warning is an error line.
    void warning(const std::string& message) const { log(LogType::error, message); }
    void error(const std::string& message) const { log(LogType::error, message); }

    const std::string& category() const { return category_; }

    // The process's "extension" file writer, built on the first message and kept to the end.
    static FileLogger& sharedFileLogger();

    // Sees every message of every extension logger, after it is queued (tests read the lines the
    // operations write through it). Null removes it.
    using Observer = std::function<void(LogType, const std::string& category, const std::string& message)>;
    static void setObserver(Observer observer);

private:
    std::string category_;
    std::shared_ptr<const platform::systemlog::SystemLogger> logger_;
};

// The logger of the extension object, its request entries and the operations they run.
const ExtensionLogger& extensionLogger();

}  // namespace tessel
