#include "Managers/RemoteLogUtil.h"

#include "CrashReporting/CrashReporter.h"
#include "DI/ServiceRegistry.h"
#include "Managers/StoredAccountEmailKey.h"

namespace tessel {

std::string RemoteLogUtil::reportName(const std::string& operation) {
    std::optional<std::string> email;
    try {
        email = ServiceRegistry::shared().get<StoredAccountEmailKey>()->email();
    } catch (...) {
        // An unreadable account files the report as unknown.
    }
    // An empty address is no address: the report would otherwise be filed under " - ...".
    return (email && !email->empty() ? *email : std::string("Inconnu")) + " - " + operation;
}

void RemoteLogUtil::recordFailedRequest(const std::exception& error, const std::string& operation) {
    std::string reason = error.what();
    platform::crashreporting::CrashReporter::shared().record({reportName(operation), reason});
}

}  // namespace tessel
