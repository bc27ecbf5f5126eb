#pragma once
// A system logger that keeps what it is sent instead of sending it, for tests that check what a
// component reports to the system log.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SystemLog/SystemLogger.h"

namespace tessel::testing {

class RecordingSystemLogger final : public platform::systemlog::SystemLogger {
public:
    struct Entry {
        platform::systemlog::Level level;
        std::string message;
    };

    explicit RecordingSystemLogger(std::string category = "Test")
        : SystemLogger("com.veltiq.tessel", std::move(category)) {}

    bool isEnabled(platform::systemlog::Level level) const override {
        return level != platform::systemlog::Level::debug;
    }
    void log(platform::systemlog::Level level, std::string_view message) const override {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, std::string(message)});
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Entry> entries_;
};

}  // namespace tessel::testing
