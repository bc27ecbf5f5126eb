#pragma once
// The history anchors in the App Group's shared defaults suite, where both processes see them.

#include <functional>
#include <memory>

#include "Defaults/Suite.h"
#include "TesselDAO/CoreData/PersistentHistory/HistoryDefaults.h"

namespace tessel::dao {

class SuiteHistoryDefaults final : public HistoryDefaults {
public:
    // `suite` is asked for on every use, so it may be opened lazily by its owner.
    explicit SuiteHistoryDefaults(std::function<platform::defaults::Suite&()> suite);
    // Over the shared suite of UserDefaultsManager.
    static std::shared_ptr<SuiteHistoryDefaults> shared();

    // Only a stored date (an integer) counts; any other stored value reads as none.
    std::optional<platform::foundation::Date> date(const std::string& key) const override;
    std::optional<std::int64_t> integer(const std::string& key) const override;
    void setDate(const std::string& key, platform::foundation::Date value) override;
    void setInteger(const std::string& key, std::int64_t value) override;
    void removeObject(const std::string& key) override;

private:
    std::function<platform::defaults::Suite&()> suite_;
};

}  // namespace tessel::dao
