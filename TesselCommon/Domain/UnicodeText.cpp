#include "Domain/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace tessel::unicode {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

using NormalizerGetter = const icu::Normalizer2* (*)(UErrorCode&);

// One of ICU's shared normalizers; none when its data is missing. ICU builds each once behind a
// once-flag of its own; the function-local static also hands it to every thread through the C++
// runtime's guarded initialisation, which the thread sanitizer can follow (ICU is not
// instrumented).
template <NormalizerGetter get>
const icu::Normalizer2* sharedNormalizer() {
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* normalizer = get(status);
        return U_FAILURE(status) ? nullptr : normalizer;
    }();
    return instance;
}

const icu::Normalizer2& nfd() {
    const icu::Normalizer2* normalizer = sharedNormalizer<&icu::Normalizer2::getNFDInstance>();
    // Only a broken ICU data file gets here; no comparison can be made without it.
    if (normalizer == nullptr) throw std::runtime_error("ICU NFD data is unavailable");
    return *normalizer;
}

icu::UnicodeString decomposed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfd().normalize(fromUtf8(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
    return out;
}

}  // namespace

std::string lowercased(std::string_view text) {
    icu::UnicodeString value = fromUtf8(text);
    value.toLower(icu::Locale::getRoot());
    return toUtf8(value);
}

std::string canonicalForm(std::string_view text) {
    return toUtf8(decomposed(text));
}

std::string composedForm(std::string_view text) {
    const icu::Normalizer2* normalizer = sharedNormalizer<&icu::Normalizer2::getNFCInstance>();
    if (!normalizer) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString composed = normalizer->normalize(fromUtf8(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return toUtf8(composed);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return decomposed(a) == decomposed(b);
}

}  // namespace tessel::unicode
