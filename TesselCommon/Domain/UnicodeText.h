#pragma once
// Unicode comparisons of texts from the service and from file names, through ICU: the full
// lower-case mapping and canonical equivalence (a precomposed "é" equals "e" + U+0301).

#include <string>
#include <string_view>

namespace tessel::unicode {

// The full Unicode lower-case mapping of the whole text, language-neutral ("İ" gives "i̇").
// Bytes that are not UTF-8 come out as U+FFFD.
std::string lowercased(std::string_view text);

// The canonical decomposition (NFD) of a text, the form in which equivalent texts are equal.
std::string canonicalForm(std::string_view text);

// The canonical composition (NFC) of a text, the form the service searches names in; the text
// unchanged when ICU cannot compose it.
std::string composedForm(std::string_view text);

// Whether two texts are canonically equivalent.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace tessel::unicode
