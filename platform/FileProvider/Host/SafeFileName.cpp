#include "FileProvider/Host/SafeFileName.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace platform::fileprovider {

namespace {

// Where a UTF-8 text may be cut: between two characters as the user sees them where possible,
// else between two code points (an ill-formed byte is a code point of its own here, as it is for
// ICU, so such bytes are kept as they were, never split further).
class CutPoints {
public:
    explicit CutPoints(std::string_view text)
        : text_(text),
          utf8_(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status_),
                utext_close) {
        characters_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status_));
        if (U_SUCCESS(status_)) characters_->setText(utf8_.get(), status_);
    }

    // The length of the longest start of the text of at most `limit` bytes.
    std::size_t prefix(std::size_t limit) {
        if (text_.size() <= limit) return text_.size();
        // The last code point boundary at or before `limit`, then (on UTF-8 text the iterator
        // counts in bytes) the last character boundary at or before that.
        auto end = static_cast<int32_t>(limit);
        U8_SET_CP_START(reinterpret_cast<const uint8_t*>(text_.data()), 0, end);
        if (end > 0 && U_SUCCESS(status_) && !characters_->isBoundary(end)) {
            const int32_t boundary = characters_->preceding(end);
            if (boundary > 0) return static_cast<std::size_t>(boundary);
        }
        return static_cast<std::size_t>(end);
    }

    // The length of the first character (0 for an empty text).
    std::size_t first() {
        if (text_.empty()) return 0;
        if (U_SUCCESS(status_)) {
            const int32_t boundary = characters_->following(0);
            if (boundary > 0) return static_cast<std::size_t>(boundary);
        }
        int32_t end = 0;
        U8_FWD_1(reinterpret_cast<const uint8_t*>(text_.data()), end, static_cast<int32_t>(text_.size()));
        return static_cast<std::size_t>(end);
    }

private:
    std::string_view text_;
    UErrorCode status_ = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utf8_;
    std::unique_ptr<icu::BreakIterator> characters_;
};

}  // namespace

std::optional<std::string> unsafeFileNameReason(const std::string& name) {
    if (name.empty()) return "The name is empty.";
    if (name == "." || name == "..") return "The name \"" + name + "\" names a folder itself.";
    if (name.size() > kMaximumFileNameBytes)
        return "The name is longer than " + std::to_string(kMaximumFileNameBytes) + " bytes.";
    for (unsigned char c : name) {
        if (c == '/') return "The name contains \"/\".";
        if (c == 0) return "The name contains a NUL character.";
        if (c < 0x20 || c == 0x7f) return "The name contains a control character.";
    }
    return std::nullopt;
}

std::string fitFileName(std::string_view stem, std::string_view suffix, std::string_view extension) {
    const std::size_t room = kMaximumFileNameBytes - std::min(suffix.size(), kMaximumFileNameBytes);
    std::size_t stemLength = stem.size();
    std::size_t extensionLength = extension.size();
    if (stemLength + extensionLength > room) {
        CutPoints stemCuts(stem);
        if (extensionLength + stemCuts.first() > room)
            extensionLength = CutPoints(extension).prefix(room - stemCuts.prefix(room / 2));
        stemLength = stemCuts.prefix(room - extensionLength);
    }
    std::string name;
    name.reserve(stemLength + suffix.size() + extensionLength);
    name.append(stem.substr(0, stemLength)).append(suffix).append(extension.substr(0, extensionLength));
    return name;
}

std::string conflictCopyName(const std::string& name, int copy) {
    auto dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    const std::string suffix =
        copy <= 1 ? " (conflicted copy)" : " (conflicted copy " + std::to_string(copy) + ")";
    return fitFileName(std::string_view(name).substr(0, dot), suffix, std::string_view(name).substr(dot));
}

}  // namespace platform::fileprovider
