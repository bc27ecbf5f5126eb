#include "Store/TextFolding.h"

#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>

#include "Store/StoreError.h"

namespace platform::store {

namespace {

const icu::Normalizer2& nfd() {
    // ICU builds the instance once behind a once-flag of its own; a function-local static also
    // hands it to every thread through the C++ runtime's guarded initialisation, which the thread
    // sanitizer can follow (ICU itself is not instrumented).
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
        return U_FAILURE(status) ? nullptr : normalizer;
    }();
    if (instance == nullptr) throw std::runtime_error("ICU NFD data is unavailable");
    return *instance;
}

void foldFunction(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    const int size = sqlite3_value_bytes(arguments[0]);
    try {
        const std::string folded =
            foldedForSearch(std::string_view(text ? text : "", static_cast<size_t>(size)));
        sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
    } catch (const std::exception& error) {
        sqlite3_result_error(context, error.what(), -1);
    }
}

}  // namespace

std::string foldedForSearch(std::string_view text) {
    icu::UnicodeString value =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Folding first: some folded forms carry a mark of their own ("İ" folds to "i" + U+0307),
    // which the decomposition below then drops like any other.
    value.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = nfd().normalize(value, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        i += U16_LENGTH(c);
    }
    std::string out;
    bare.toUTF8String(out);
    return out;
}

void registerTextFolding(sqlite3* db) {
    const int rc = sqlite3_create_function_v2(db, kFoldFunctionName, 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              foldFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw foundation::Error(kSQLiteErrorDomain, rc, std::string("Cannot register ") + kFoldFunctionName);
}

}  // namespace platform::store
