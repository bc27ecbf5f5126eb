#include "ExtensionLogger.h"

#include <mutex>
#include <utility>

#include "Logger/FileLogger.h"
#include "SystemLog/SystemLogger.h"

namespace tessel {

namespace {
std::mutex observerMutex;
std::shared_ptr<const ExtensionLogger::Observer> observer;
}  // namespace

ExtensionLogger::ExtensionLogger(std::string category)
    : ExtensionLogger(category, std::make_shared<platform::systemlog::SystemLogger>(kSubsystem, category)) {}

ExtensionLogger::ExtensionLogger(std::string category,
                                 std::shared_ptr<const platform::systemlog::SystemLogger> logger)
    : category_(std::move(category)), logger_(std::move(logger)) {}

void ExtensionLogger::log(LogType level, const std::string& message) const {
    // Every level reaches the file; the system log only takes the levels it has enabled. The
    // writer sends the system-log entry too, in call order.
    bool toSystemLog = logger_->isEnabled(FileLogger::systemLevel(level));
    sharedFileLogger().log(level, logger_, message, toSystemLog);
    std::shared_ptr<const Observer> current;
    {
        std::lock_guard lock(observerMutex);
        current = observer;
    }
    if (current) (*current)(level, category_, message);
}

FileLogger& ExtensionLogger::sharedFileLogger() {
    // Never destroyed, like the "common" writer: tasks may still log during static teardown.
    static FileLogger* shared = [] {
        auto* logger = new FileLogger(kFileName);
        logger->flushAtExit();
        return logger;
    }();
    return *shared;
}

void ExtensionLogger::setObserver(Observer newObserver) {
    std::lock_guard lock(observerMutex);
    observer = newObserver ? std::make_shared<const Observer>(std::move(newObserver)) : nullptr;
}

const ExtensionLogger& extensionLogger() {
    static const ExtensionLogger* logger = new ExtensionLogger("extension");
    return *logger;
}

}  // namespace tessel
