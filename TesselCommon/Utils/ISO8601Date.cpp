#include "Utils/ISO8601Date.h"

#include <mutex>

#include "Foundation/ISO8601DateFormatter.h"

namespace tessel {

namespace {
// One formatter and one lock for the process, both built on first use and never destroyed:
// worker threads decode dates while the process exits.
std::mutex& formatterLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
const platform::foundation::ISO8601DateFormatter& sharedFormatter() {
    static const auto* formatter = new platform::foundation::ISO8601DateFormatter;
    return *formatter;
}
}  // namespace

std::optional<std::string> stringFromDate(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    auto& lock = formatterLock();
    const auto& formatter = sharedFormatter();
    std::lock_guard guard(lock);
    return formatter.string(*date);
}

std::optional<Date> dateFromString(std::string_view text) {
    auto& lock = formatterLock();
    const auto& formatter = sharedFormatter();
    std::lock_guard guard(lock);
    return formatter.date(text);
}

std::optional<Date> dateFromString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return dateFromString(std::string_view(*text));
}

}  // namespace tessel
