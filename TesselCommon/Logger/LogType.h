#pragma once
// The levels of a log message, as the system log knows them.

namespace tessel {

enum class LogType { defaultType, info, debug, error, fault };

}  // namespace tessel
