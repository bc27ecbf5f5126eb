#pragma once
// The checks every response passes before it counts as a success, and the JSON reading the
// performers apply to a body.

#include <memory>
#include <set>
#include <string>

#include "Foundation/Error.h"
#include "Http/URLRequest.h"

namespace platform::http {

// Status 200 to 299; and when the request names "Accept" types, a non-empty body must declare a
// media type that matches one of them ("*" matches any type or subtype). Null when acceptable.
std::shared_ptr<const foundation::Error> validate(const URLRequest& request, const HTTPURLResponse& response,
                                                  bool hasBody);

// The body must be JSON (a lone string, number, true, false or null included). An empty body is
// accepted only for a status of `emptyAllowedStatuses` or a HEAD request. Throws the client's
// serialization error otherwise.
void checkJSON(const std::string& method, long statusCode, const std::string& body,
               const std::set<long>& emptyAllowedStatuses = {204, 205});

}  // namespace platform::http
