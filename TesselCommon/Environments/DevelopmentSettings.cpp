/*
 * Reads two development variables and, when a service host is given, wraps an environment record
 * so that its addresses point there. fromEnvironment keeps a host only if isPlainHost accepts it,
 * and shared holds the result of one such read. applyDevelopmentSettings then hands the record
 * back as it is or puts it behind a RedirectedAppEnvironment. The CA file path is only carried:
 * nothing here opens it.
 */
#include "Environments/DevelopmentSettings.h"

#include <cstdio>

#include "Foundation/ProcessInfo.h"

#ifndef TESSEL_DEVELOPMENT_SETTINGS
#error "TESSEL_DEVELOPMENT_SETTINGS must be defined by the build (0 or 1)"
#endif

namespace tessel {

namespace {

// The record with another service host; every other member is the record's own.
class RedirectedAppEnvironment final : public AppEnvironment {
public:
    // The record must not be null: the forwarding getters dereference it without a check.
    RedirectedAppEnvironment(std::shared_ptr<AppEnvironment> record, std::string host)
        : record_(std::move(record)), host_(std::move(host)) {}

    std::string appIdentifier() const override { return record_->appIdentifier(); }
    std::string appName() const override { return record_->appName(); }
    std::string urlHost() const override { return host_; }
    std::string baseURLPath() const override { return record_->baseURLPath(); }
    std::string consumerKey() const override { return record_->consumerKey(); }
    std::string consumerSecret() const override { return record_->consumerSecret(); }
    std::string fileProviderDomainIdentifier() const override {
        return record_->fileProviderDomainIdentifier();
    }
    std::string keychainAccessGroupIdentifier() const override {
        return record_->keychainAccessGroupIdentifier();
    }
    std::string userDefaultsAppGroupIdentifier() const override {
        return record_->userDefaultsAppGroupIdentifier();
    }
    std::string loginCallbackPath() const override { return record_->loginCallbackPath(); }
    std::string logoutUrl() const override { return "https://" + host_ + "/home/logout"; }
    std::string logoutCallbackPath() const override { return record_->logoutCallbackPath(); }
    std::string callbackURLScheme() const override { return record_->callbackURLScheme(); }
    std::vector<std::string> appV3Identifiers() const override { return record_->appV3Identifiers(); }

    std::string webHomeURL() const override { return "https://" + host_ + "/home"; }
    std::string apiBaseURL() const override { return "https://" + host_ + record_->baseURLPath(); }
    std::string updateFeedURL() const override {
        // The same path after the host as the record's own feed.
        std::string feed = record_->updateFeedURL();
        std::string prefix = "https://" + record_->urlHost();
        return "https://" + host_ + (feed.rfind(prefix, 0) == 0 ? feed.substr(prefix.size()) : std::string());
    }

private:
    std::shared_ptr<AppEnvironment> record_;
    std::string host_;
};

}  // namespace

bool DevelopmentSettings::isPlainHost(const std::string& host) {
    // The 6 leaves room for a colon and five port digits.
    if (host.empty() || host.size() > 253 + 6) return false;
    // Without a colon, find gives npos and substr(0, npos) is the whole text. A second colon would
    // land in the port part and fail its digit check.
    std::size_t colon = host.find(':');
    std::string name = host.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    if (colon == std::string::npos) return true;
    std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    // At most five digits reach stoi, so the value cannot exceed 99999 or overflow an int; 0 and
    // 65536 are refused by the range check.
    int value = std::stoi(port);
    return value > 0 && value <= 65535;
}

// The #error above matters here: #if reads an undefined macro as 0, so a build that forgot to
// define it would silently ignore the settings.
bool DevelopmentSettings::honoured() {
#if TESSEL_DEVELOPMENT_SETTINGS
    return true;
#else
    return false;
#endif
}

DevelopmentSettings DevelopmentSettings::fromEnvironment(bool honoured) {
    DevelopmentSettings settings;
    if (!honoured) return settings;
    if (auto host = platform::foundation::environmentValue("TESSEL_SERVICE_HOST"); host && !host->empty()) {
        if (isPlainHost(*host))
            settings.serviceHost = *host;
        else
            std::fprintf(stderr, "TESSEL_SERVICE_HOST ignored: not a plain host[:port]\n");
    }
    if (auto file = platform::foundation::environmentValue("TESSEL_CA_FILE"); file && !file->empty())
        settings.caFile = std::filesystem::path(*file);
    return settings;
}

const DevelopmentSettings& DevelopmentSettings::shared() {
    // The first call fixes the settings; variables changed later in the process are not seen
    // through shared.
    static const auto* settings = new DevelopmentSettings(fromEnvironment());  // never destroyed
    return *settings;
}

std::shared_ptr<AppEnvironment> applyDevelopmentSettings(std::shared_ptr<AppEnvironment> record,
                                                         const DevelopmentSettings& settings) {
    if (!settings.serviceHost) return record;
    return std::make_shared<RedirectedAppEnvironment>(std::move(record), *settings.serviceHost);
}

}  // namespace tessel
