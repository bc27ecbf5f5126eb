/*
 * Decides from a name, and from a size where one is known, whether an item may go to the service.
 * The name checks are pure text tests that compare bytes. The size checks need the user's
 * configuration, which is asked for on each call and may fail; checkSizeLimit turns their answer
 * into an exception.
 */
#include "NameRules.h"

#include "DI/ServiceRegistry.h"
#include "ExtensionLogger.h"
#include "Managers/RootConfigurationManager.h"
#include "Utils/CommonError.h"

namespace tessel {

const std::string_view forbiddenSequences[6] = {
    "\u00A0",  // no-break space
    "\u202F",  // narrow no-break space
    "\u2011",  // non-breaking hyphen
    "\u2060",  // word joiner
    "\uFEFF",  // zero width no-break space
    "\uFFFD",  // replacement character
};

bool isForbiddenFileName(std::string_view name) {
    // UTF-8 never uses an ASCII byte inside a longer sequence, and a code point's bytes only
    // ever match where that code point starts, so byte searches match whole code points.
    if (name.find_first_of(forbiddenCharacters) != std::string_view::npos) return true;
    for (auto sequence : forbiddenSequences)
        if (name.find(sequence) != std::string_view::npos) return true;
    // The bytes must be unsigned: with a signed char, bytes from 0x80 up would be negative, and
    // names with non-ASCII letters would count as control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool isTemporaryFileName(std::string_view name) {
    for (auto prefix : temporaryNamePrefixes)
        if (name.starts_with(prefix)) return true;
    // The dot is part of the match: "a.tmp" is temporary, "atmp" is not.
    for (auto extension : temporaryNameExtensions) {
        std::string suffix = "." + std::string(extension);
        if (name.ends_with(suffix)) return true;
    }
    for (auto exact : temporaryNames)
        if (name == exact) return true;
    return false;
}

std::string pathExtension(std::string_view name) {
    auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz"; ".profile" and "name." both give an empty text.
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

bool isOverSizeLimit(const std::string& filename, std::int64_t size, std::stop_token stop) {
    RootConfiguration configuration;
    try {
        configuration = Injected<RootConfigurationManagerKey>()->rootConfiguration(stop);
    } catch (const std::exception& error) {
        extensionLogger().error(std::string("error when retrieving the size limit: ") + error.what());
        return false;
    }
    const std::int64_t limit = configuration.getSizeLimit(pathExtension(filename));
    // A limit of zero or less means no limit. The limit itself is refused: with 100, a size of 99
    // passes and 100 does not.
    return limit > 0 && size >= limit;
}

void checkSizeLimit(const std::string& operation, const platform::fileprovider::FileProviderItem& item,
                    std::stop_token stop) {
    // The size is an optional inside an optional, so both levels must hold a value before the
    // double dereference below.
    if (!item.documentSize || !*item.documentSize) return;
    const std::int64_t size = **item.documentSize;
    const std::string subject = operation + "(" + item.filename + "): ";
    // Tested before the limit, so an empty file is refused without asking for the configuration.
    if (size == 0) {
        extensionLogger().debug(subject + "0 byte file, end");
        throw CommonError(CommonError::emptyFile);
    }
    if (isOverSizeLimit(item.filename, size, stop)) {
        extensionLogger().debug(subject + "the size " + std::to_string(size) + " is over limit, end");
        throw CommonError(CommonError::fileSizeInvalid);
    }
}

}  // namespace tessel
