#pragma once
// Small helpers of the partner document tests: patching a document at a JSON pointer, and
// catching the decoding failure of a document.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Domain/Coding/DecodingError.h"
#include "Domain/Partner/Partner.h"

namespace tessel::testing {

using Json = nlohmann::json;

// Sets the value at `pointer`, or removes the key there when `value` is absent.
inline Json patched(Json document, const std::string& pointer, const std::optional<Json>& value) {
    const Json::json_pointer at(pointer);
    if (value) {
        document[at] = *value;
    } else {
        document[at.parent_pointer()].erase(at.back());
    }
    return document;
}

// The failure of decoding `document` as a Partner, or absent when it decodes.
inline std::optional<coding::DecodingError> decodingFailure(const Json& document) {
    try {
        Partner::decode(document.dump());
    } catch (const coding::DecodingError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace tessel::testing
