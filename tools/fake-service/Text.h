#pragma once
// Small text helpers of the fake service: dates in the service's ISO 8601 form, Base64, SHA-1,
// percent coding, HTML escaping and random secrets.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace fakeservice {

// The service's date text: UTC, second precision, "Z" (2024-01-02T03:04:05Z). Clients compare
// these texts byte for byte, so every date the fake sends goes through this one function.
std::string isoDate(std::time_t t);
std::string isoNow();

// True for an ISO 8601 date-time with a zone ("Z" or ±HH:MM), optionally with a fraction.
bool looksLikeIsoDate(std::string_view text);

std::string base64(const unsigned char* data, size_t size);
// Strict standard Base64 (padding required); none for anything else.
std::optional<std::string> base64Decode(std::string_view text);
std::string hex(const unsigned char* data, size_t size);

// Decodes %XX escapes; with plusAsSpace a "+" becomes a blank (form bodies). Invalid escapes
// stay as they are.
std::string percentDecode(std::string_view text, bool plusAsSpace = false);
// Keeps only unreserved characters literal, for query values the fake writes into a redirect.
std::string percentEncode(std::string_view text);

std::string htmlEscape(std::string_view text);

// A fresh random secret of `bytes` random bytes, hexadecimal.
std::string randomToken(size_t bytes = 24);

// Strict decimal 64-bit integer with an optional sign; nothing else accepted.
std::optional<int64_t> parseInt64(std::string_view text);

// Constant-time comparison for secrets.
bool secretEquals(std::string_view a, std::string_view b);

}  // namespace fakeservice
