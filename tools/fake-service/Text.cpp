/*
 * Converts between raw values and the text forms they take in requests, pages and tokens. The
 * functions share no mutable state, so they can be called in any order. Strict parsers report bad
 * input through an empty optional, percentDecode passes it through unchanged, and randomToken
 * throws when it gets no randomness.
 */
#include "Text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <regex>
#include <stdexcept>

namespace fakeservice {

std::string isoDate(std::time_t t) {
    std::tm tm{};
    // gmtime_r fills the local tm, so concurrent calls do not share a static buffer. Time 0 gives
    // 1970-01-01T00:00:00Z.
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::string isoNow() {
    return isoDate(std::time(nullptr));
}

bool looksLikeIsoDate(std::string_view text) {
    // Checks the shape only, not the ranges: month 99 passes. The pattern is static because
    // compiling a regex on each call is costly.
    static const std::regex pattern(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
    return std::regex_match(text.begin(), text.end(), pattern);
}

std::string base64(const unsigned char* data, size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        // Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes. Missing
        // bytes count as zero and their characters become "=": "Ma" gives TWE=, "M" gives TQ==.
        uint32_t n = uint32_t(data[i]) << 16;
        if (i + 1 < size) n |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < size) n |= data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < size ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[n & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Empty text passes this test and decodes to an empty string, not to none.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only in the last two places of the final group. Once one "=" is seen,
            // any other character fails, so "TQ=A" is rejected.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++padding;
            } else if (padding > 0 || (v[k] = value(c)) < 0) {
                return std::nullopt;
            }
        }
        uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out += char(n >> 16);
        // Each "=" drops one output byte: TQ== has two, so only "M" comes out.
        if (padding < 2) out += char((n >> 8) & 0xff);
        if (padding < 1) out += char(n & 0xff);
    }
    return out;
}

std::string hex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must exist before they are read, so a trailing "%4" is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                // Skips the plus rule below, so "%2B" yields a real plus even in form bodies.
                // Output is not scanned again: "%2541" becomes "%41".
                continue;
            }
        }
        out += (plusAsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, and the shift below
    // must index 0 to 15. The UTF-8 bytes of "é" become %C3%A9.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input means the "&" of an inserted entity is not escaped again. Both quote
    // kinds are covered, so the result also fits in quoted attributes.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string randomToken(size_t bytes) {
    std::string raw(bytes, '\0');
    // A failure must throw, or the zero-filled buffer would become a predictable token. The text
    // is twice as long as the byte count: 24 bytes give 48 characters.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::optional<int64_t> parseInt64(std::string_view text) {
    // from_chars accepts a minus but no plus, so one leading plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text such as "12x"; the error check rejects overflow such as
    // 9223372036854775808.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool secretEquals(std::string_view a, std::string_view b) {
    // The sizes must match first, since CRYPTO_memcmp reads a.size() bytes from both. Its time
    // does not depend on where the contents differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fakeservice
