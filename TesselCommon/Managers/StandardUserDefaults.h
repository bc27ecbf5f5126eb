#pragma once
// The process's own defaults (not the shared suite of the App Group): values the process sets,
// over defaults it registers at start. A registered default is never stored; a set value always
// takes precedence over it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessel {

class StandardUserDefaults {
public:
    static std::shared_ptr<StandardUserDefaults> standard();

    void registerDefaults(const std::map<std::string, bool>& defaults);
    void set(const std::string& key, bool value);
    void remove(const std::string& key);
    // The set value, else the registered default, else false.
    bool boolean(const std::string& key) const;
    std::optional<bool> object(const std::string& key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, bool> values_;
    std::map<std::string, bool> registered_;
};

}  // namespace tessel
