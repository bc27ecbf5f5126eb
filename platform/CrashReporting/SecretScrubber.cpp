#include "CrashReporting/SecretScrubber.h"

// g++ 12 reports a false "maybe uninitialized" inside its own <regex> at -O2 with sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

namespace platform::crashreporting {
namespace {

constexpr auto kFlags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
#define SECRET_KEYS "access_token|refresh_token|id_token|token|code|client_secret|state|password"

struct Rule {
    std::regex pattern;
    const char* replacement;
};

const std::vector<Rule>& rules() {
    static const std::vector<Rule> all = {
        // "Authorization: Bearer x", "authorization=...", "\"Authorization\": \"Basic x\"".
        {std::regex(R"re(((?:proxy-)?authorization)("?\s*[:=]\s*"?)[^\r\n",;}&]*)re", kFlags),
         "$1$2<redacted>"},
        {std::regex(R"re(\bbearer\s+[A-Za-z0-9\-._~+/]+=*)re", kFlags), "Bearer <redacted>"},
        // Query strings and forms: "?code=...", "&refresh_token=...".
        {std::regex(R"re(((?:^|[?&;#\s])(?:)re" SECRET_KEYS R"re()=)[^&\s#"']*)re", kFlags), "$1<redacted>"},
        // JSON string members: "\"access_token\": \"...\"".
        {std::regex(R"re(("(?:)re" SECRET_KEYS R"re()"\s*:\s*")(?:[^"\\]|\\.)*")re", kFlags),
         "$1<redacted>\""},
    };
    return all;
}

}  // namespace

std::string scrubSecrets(std::string_view text) {
    std::string result(text);
    for (const auto& rule : rules()) result = std::regex_replace(result, rule.pattern, rule.replacement);
    return result;
}

}  // namespace platform::crashreporting

#pragma GCC diagnostic pop
