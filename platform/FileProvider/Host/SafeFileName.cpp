#include "FileProvider/Host/SafeFileName.h"

namespace platform::fileprovider {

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

}  // namespace platform::fileprovider
