#pragma once
// Records a failed request as a non-fatal report: a name (account e-mail or "Inconnu", " - ",
// the performer's label) and a reason (the client error's description). Reports stay on the
// machine; until the crash reporter is wired they go to the log.

#include <functional>
#include <optional>
#include <string>

namespace tessel {

class RemoteLogUtil {
public:
    static void recordFailedRequest(const std::string& name, const std::string& reason);
    // Tests observe reports through this hook; null restores the default.
    static void setRecorderForTesting(std::function<void(const std::string&, const std::string&)> recorder);
    // Where the report name's e-mail comes from (the stored account); absent gives "Inconnu".
    static void setAccountEmailProvider(std::function<std::optional<std::string>()> provider);
    static std::string reportName(const std::string& label);
};

}  // namespace tessel
