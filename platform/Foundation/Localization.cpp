/*
 * Keeps the process's texts behind one reader-writer lock. A request tries the installed lookup,
 * then the table, then the default or the key.
 */
#include "Foundation/Localization.h"

#include <mutex>
#include <shared_mutex>

namespace platform::foundation {

namespace {
struct Table {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string> strings;
    StringsLookup lookup;
};
Table& table() {
    static auto* shared = new Table();  // never destroyed: texts may be asked for during exit
    return *shared;
}
}  // namespace

void setMainStringsTable(std::unordered_map<std::string, std::string> strings) {
    auto& t = table();
    std::unique_lock guard(t.lock);
    t.strings = std::move(strings);
}

void setMainStringsLookup(StringsLookup lookup) {
    auto& t = table();
    std::unique_lock guard(t.lock);
    t.lookup = std::move(lookup);
}

std::string localizedString(std::string_view key, std::string_view defaultValue) {
    auto& t = table();
    {
        // Readers share the lock, and the lookup runs while it is held, so a lookup must not call
        // either setter. The answer is copied out before the lock is released.
        std::shared_lock guard(t.lock);
        if (t.lookup)
            if (auto text = t.lookup(key)) return *text;
        if (auto found = t.strings.find(std::string(key)); found != t.strings.end()) return found->second;
    }
    return std::string(defaultValue.empty() ? key : defaultValue);
}

}  // namespace platform::foundation
