#pragma once
// How text is written into a request: attachment file names keep the characters a URL
// host allows, query and form texts keep only the unreserved ones plus "/" and "?", and ids that
// reach a path must be canonical decimal integers (they are never encoded, so they are checked);
// the sign-in page's address keeps a few more characters in its query items.

#include <map>
#include <string>
#include <string_view>

namespace tessel {

// ASCII letters and digits and -._~!$&'()*+,;=:[] stay; every other byte is %XX.
std::string percentEncodeHostAllowed(std::string_view text);
// ASCII letters and digits and -._~/? stay; every other byte is %XX (a blank is %20).
std::string percentEncodeQuery(std::string_view text);
// A query item's name or value in a URL the browser opens: letters, digits and -._~!$'()*,;:@/?
// stay (so "lumora://oauth-callback" is sent as is); "&", "=", "+", "#", "%" and every other byte
// is %XX, so no value can end its item or start another.
std::string percentEncodeQueryItem(std::string_view text);
// key=value pairs sorted by key, both sides encoded as a query, joined with "&".
std::string encodeParameters(const std::map<std::string, std::string>& parameters);
// An optional "-", then digits without a leading zero ("0" itself allowed), within 64 bits.
bool isCanonicalDecimal(std::string_view text);

}  // namespace tessel
