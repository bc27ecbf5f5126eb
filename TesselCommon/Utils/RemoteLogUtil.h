#pragma once
// Turns a failed REST request into a non-fatal error report, filed under the signed-in user's
// e-mail address so the service's failures can be followed per user. Reports stay on the machine.

#include <exception>
#include <functional>
#include <string>

namespace tessel {

class RemoteLogUtil {
public:
    RemoteLogUtil() = delete;

    // `operation` is the REST client's performer: "performRequest", "performJsonRequest",
    // "performRequestNilResponse" or "uploadWithStream"; the reason is the error's description.
    // Never fails, logs nothing.
    static void recordFailedRequest(const std::exception& error, const std::string& operation);
    // The same with the report's name and reason already made (see reportName).
    static void recordFailedRequest(const std::string& name, const std::string& reason);

    // "<e-mail> - <operation>", or "Inconnu - <operation>" without a stored address.
    static std::string reportName(const std::string& operation);

    // While set, reports go to `recorder` instead of the crash reporter; null restores it.
    using Recorder = std::function<void(const std::string& name, const std::string& reason)>;
    static void setRecorderForTesting(Recorder recorder);
};

}  // namespace tessel
