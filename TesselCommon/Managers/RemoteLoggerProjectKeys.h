#pragma once
// The six identifiers of the maker's project in the hosted crash-reporting service.

#include <string>

namespace tessel {

class RemoteLoggerProjectKeys {
public:
    virtual ~RemoteLoggerProjectKeys() = default;

    virtual std::string apiKey() const = 0;
    virtual std::string databaseURL() const = 0;
    virtual std::string appID() const = 0;
    virtual std::string senderID() const = 0;
    virtual std::string projectID() const = 0;
    virtual std::string storageBucket() const = 0;
};

// The keys of the edition settings file's "crashReporting" section (empty texts where it has
// none). They are secrets of the project: never logged.
class RemoteLoggerProjectKeysImpl final : public RemoteLoggerProjectKeys {
public:
    std::string apiKey() const override { return key("apiKey"); }
    std::string databaseURL() const override { return key("databaseURL"); }
    std::string appID() const override { return key("appID"); }
    std::string senderID() const override { return key("senderID"); }
    std::string projectID() const override { return key("projectID"); }
    std::string storageBucket() const override { return key("storageBucket"); }

private:
    static std::string key(const char* name);
};

}  // namespace tessel
