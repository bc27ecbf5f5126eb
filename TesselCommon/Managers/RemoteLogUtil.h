#pragma once
// Turns a failed REST request into a non-fatal error report, filed under the signed-in user's
// e-mail address so the service's failures can be followed per user.

#include <exception>
#include <string>

namespace tessel {

class RemoteLogUtil {
public:
    RemoteLogUtil() = delete;

    // `operation` is the REST client's performer: "performRequest", "performJsonRequest",
    // "performRequestNilResponse" or "uploadWithStream". Never fails, logs nothing.
    static void recordFailedRequest(const std::exception& error, const std::string& operation);

    // "<e-mail> - <operation>", or "Inconnu - <operation>" without a stored address.
    static std::string reportName(const std::string& operation);
};

}  // namespace tessel
