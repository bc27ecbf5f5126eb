/*
 * Decides whether a response is acceptable, by status and then by media type, and whether a body
 * is well-formed JSON. validate() returns its error while checkJSON() throws. Media types on both
 * sides go through the same trimming and lowercasing, so the comparison ignores case and
 * parameters.
 */
#include "Http/ResponseValidation.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Http/HttpError.h"

namespace platform::http {

namespace {
// Turns " Text/HTML; charset=utf-8" into "text/html"; blank input gives an empty string.
std::string trimLower(std::string s) {
    auto semicolon = s.find(';');
    if (semicolon != std::string::npos) s.resize(semicolon);
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    // tolower needs a value in unsigned char range; a negative char would be undefined behaviour.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::pair<std::string, std::string> split(const std::string& mime) {
    auto slash = mime.find('/');
    if (slash == std::string::npos) return {mime, ""};
    return {mime.substr(0, slash), mime.substr(slash + 1)};
}
}  // namespace

std::string HTTPURLResponse::mimeType() const {
    return trimLower(headers.value("Content-Type").value_or(""));
}

std::shared_ptr<const foundation::Error> validate(const URLRequest& request, const HTTPURLResponse& response,
                                                  bool hasBody) {
    if (response.statusCode < 200 || response.statusCode > 299)
        return HttpError::responseValidationFailed(response.statusCode).clone();
    auto accept = request.headers.value("Accept");
    // Without an Accept header or a body there is no type to compare.
    if (!accept || !hasBody) return nullptr;
    std::string mime = response.mimeType();
    auto [type, subtype] = split(mime);
    std::stringstream list(*accept);
    std::string item;
    while (std::getline(list, item, ',')) {
        // Cutting at the semicolon also drops weights, so "text/html;q=0.8" is compared as
        // "text/html".
        auto [acceptType, acceptSubtype] = split(trimLower(item));
        // Tested before the empty check below, so a full wildcard accepts even a response that
        // declares no type.
        if (acceptType == "*" && (acceptSubtype == "*" || acceptSubtype.empty())) return nullptr;
        if (mime.empty()) continue;
        if ((acceptType == "*" || acceptType == type) && (acceptSubtype == "*" || acceptSubtype == subtype))
            return nullptr;
    }
    return HttpError::other("Response content type \"" + mime + "\" was unacceptable: " + *accept).clone();
}

void checkJSON(const std::string& method, long statusCode, const std::string& body,
               const std::set<long>& emptyAllowedStatuses) {
    // Handled before parsing, since empty text is not valid JSON.
    if (body.empty()) {
        if (method == "HEAD" || emptyAllowedStatuses.count(statusCode)) return;
        throw HttpError::other("Response could not be serialized, input data was empty.");
    }
    // Only checks the syntax; no parsed document is kept.
    if (!nlohmann::json::accept(body))
        throw HttpError::other("Response could not be serialized: the body is not JSON.");
}

}  // namespace platform::http
