#include "Utils/RemoteLogUtil.h"

#include <mutex>

#include "Logger/TesselLogger.h"

namespace tessel {

namespace {
std::mutex mutex;
std::function<void(const std::string&, const std::string&)> recorder;
std::function<std::optional<std::string>()> accountEmail;
}  // namespace

void RemoteLogUtil::recordFailedRequest(const std::string& name, const std::string& reason) {
    std::function<void(const std::string&, const std::string&)> r;
    {
        std::lock_guard lock(mutex);
        r = recorder;
    }
    if (r) return r(name, reason);
    static const TesselLogger logger("RemoteLogUtil");
    logger.error("failed request: " + name + ": " + reason);
}

void RemoteLogUtil::setRecorderForTesting(std::function<void(const std::string&, const std::string&)> r) {
    std::lock_guard lock(mutex);
    recorder = std::move(r);
}

void RemoteLogUtil::setAccountEmailProvider(std::function<std::optional<std::string>()> provider) {
    std::lock_guard lock(mutex);
    accountEmail = std::move(provider);
}

std::string RemoteLogUtil::reportName(const std::string& label) {
    std::function<std::optional<std::string>()> provider;
    {
        std::lock_guard lock(mutex);
        provider = accountEmail;
    }
    auto email = provider ? provider() : std::nullopt;
    return (email ? *email : std::string("Inconnu")) + " - " + label;
}

}  // namespace tessel
