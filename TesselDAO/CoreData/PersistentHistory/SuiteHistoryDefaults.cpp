/*
 * Adapts a defaults suite to the keyed reads and writes the history code uses, asking the supplied
 * function for the suite on each call. A missing key and a value of another type both read as
 * nullopt, so a merge without a usable number starts from 0.
 */
#include "TesselDAO/CoreData/PersistentHistory/SuiteHistoryDefaults.h"

#include "Managers/UserDefaultsManager.h"

namespace tessel::dao {

SuiteHistoryDefaults::SuiteHistoryDefaults(std::function<platform::defaults::Suite&()> suite)
    : suite_(std::move(suite)) {}

std::shared_ptr<SuiteHistoryDefaults> SuiteHistoryDefaults::shared() {
    // The lambda puts off the manager lookup until a key is first used, so creating this object
    // does not touch the suite.
    return std::make_shared<SuiteHistoryDefaults>(
        []() -> platform::defaults::Suite& { return UserDefaultsManager::shared()->userDefaults(); });
}

std::optional<platform::foundation::Date> SuiteHistoryDefaults::date(const std::string& key) const {
    auto value = suite_().object(key);
    if (!value || !value->date()) return std::nullopt;
    return *value->date();
}

std::optional<std::int64_t> SuiteHistoryDefaults::integer(const std::string& key) const {
    auto value = suite_().object(key);
    if (!value || !value->integer()) return std::nullopt;
    return *value->integer();
}

void SuiteHistoryDefaults::setDate(const std::string& key, platform::foundation::Date value) {
    suite_().set(key, platform::defaults::Value(value));
}

void SuiteHistoryDefaults::setInteger(const std::string& key, std::int64_t value) {
    suite_().set(key, platform::defaults::Value(value));
}

void SuiteHistoryDefaults::removeObject(const std::string& key) {
    suite_().remove(key);
}

}  // namespace tessel::dao
