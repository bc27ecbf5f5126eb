#pragma once
// Base64 of byte fields, as the payloads carry them: the standard alphabet with "=" padding.
// Decoding is strict: a length that is not a multiple of four, a character outside the alphabet
// (line breaks and blanks included) or misplaced padding makes the whole text invalid.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::coding {

using Bytes = std::vector<std::byte>;

std::string base64Encode(const Bytes& bytes);
std::string base64Encode(std::string_view bytes);

// Absent when the text is not strict Base64; "" gives no bytes.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace tessel::coding
