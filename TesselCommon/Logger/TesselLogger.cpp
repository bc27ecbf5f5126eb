#include "Logger/TesselLogger.h"

#include <utility>

#include "Logger/FileLogger.h"
#include "SystemLog/SystemLogger.h"

namespace tessel {

TesselLogger::TesselLogger(std::string category)
    : category_(std::move(category)),
      logger_(std::make_shared<platform::systemlog::SystemLogger>(kSubsystem, category_)) {}

TesselLogger::~TesselLogger() = default;

void TesselLogger::log(LogType level, const std::string& message) const {
    // Errors and faults reach the system log before this returns; the lower levels are sent by the
    // file logger's writer, so the caller pays for a clock read and a queue push only. Every level
    // reaches the file.
    bool toSystemLog = logger_->isEnabled(FileLogger::systemLevel(level));
    sharedFileLogger().log(level, logger_, message, toSystemLog);
}

FileLogger& TesselLogger::sharedFileLogger() {
    // Never destroyed: components log from their destructors during static teardown, and the
    // writer thread must find its logger alive until the process is gone.
    static FileLogger* shared = [] {
        auto* logger = new FileLogger("common");
        logger->flushAtExit();
        return logger;
    }();
    return *shared;
}

}  // namespace tessel
