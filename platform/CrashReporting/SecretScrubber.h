#pragma once
// Clears credentials out of a text before it goes into a report: Authorization header values,
// bearer tokens, and the OAuth token, code, secret and state parameters of URLs, forms and JSON.

#include <string>
#include <string_view>

namespace platform::crashreporting {

std::string scrubSecrets(std::string_view text);

}  // namespace platform::crashreporting
