#pragma once
// The request logger every session carries; it records nothing (request texts hold tokens).

#include <memory>

#include "Http/EventMonitor.h"

namespace tessel {

enum class NetworkActivityLoggerLevel { off, debug, info, warn, error, fatal };

class NetworkActivityLogger final : public platform::http::EventMonitor {
public:
    static std::shared_ptr<NetworkActivityLogger> shared() {
        static auto instance = std::make_shared<NetworkActivityLogger>();
        return instance;
    }
    NetworkActivityLoggerLevel level = NetworkActivityLoggerLevel::info;
};

}  // namespace tessel
