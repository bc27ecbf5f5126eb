/*
 * Keeps set values and registered defaults in two maps under one mutex and searches the set values
 * first. Because the layers stay separate, `remove` uncovers the registered default again.
 */
#include "Managers/StandardUserDefaults.h"

namespace tessel {

std::shared_ptr<StandardUserDefaults> StandardUserDefaults::standard() {
    // Never destroyed: settings are read from worker threads that may still run while the process exits.
    static const auto* shared = new std::shared_ptr(std::make_shared<StandardUserDefaults>());
    return *shared;
}

void StandardUserDefaults::registerDefaults(const std::map<std::string, bool>& defaults) {
    std::lock_guard lock(mutex_);
    // Registering again merges: a repeated key takes the new value and the other registered keys
    // stay.
    for (const auto& [key, value] : defaults) registered_[key] = value;
}

void StandardUserDefaults::set(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}

void StandardUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

std::optional<bool> StandardUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto found = values_.find(key); found != values_.end()) return found->second;
    if (auto found = registered_.find(key); found != registered_.end()) return found->second;
    return std::nullopt;
}

// Must not lock `mutex_` itself: `object` does, and the mutex is not recursive.
bool StandardUserDefaults::boolean(const std::string& key) const {
    return object(key).value_or(false);
}

}  // namespace tessel
