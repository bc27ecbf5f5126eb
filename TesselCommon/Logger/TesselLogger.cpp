#include "Logger/TesselLogger.h"

#include <cstdio>
#include <utility>

namespace tessel {

TesselLogger::TesselLogger(std::string category) : category_(std::move(category)) {}

void TesselLogger::log(LogType, const std::string& message) const {
    std::fprintf(stderr, "[%s] %s\n", category_.c_str(), message.c_str());
}

}  // namespace tessel
