/*
 * Reads a whole property list into memory, parses it with libplist and answers lookups from the
 * parsed tree. Files go through the same path as bytes already in memory, so both get the same
 * checks. Input that cannot be used gives an empty optional. Copies of a dictionary share one
 * tree.
 */
#include "PropertyList/Dictionary.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace platform::propertylist {

std::optional<Dictionary> Dictionary::contentsOfFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return fromData(data);
}

std::optional<Dictionary> Dictionary::fromData(const std::string& data) {
    // The library takes a 32-bit length; anything longer is no settings file of ours to read.
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    if (!root) return std::nullopt;
    // Ownership is taken before the type check, so a root that is an array or a string is freed on
    // the early return too.
    std::shared_ptr<void> owned(root, [](void* node) { plist_free(static_cast<plist_t>(node)); });
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    return Dictionary(std::move(owned));
}

std::optional<std::string> Dictionary::string(const std::string& key) const {
    // The node still belongs to the tree and is not freed here, unlike the string copied out of it
    // below.
    plist_t node = plist_dict_get_item(static_cast<plist_t>(root_.get()), key.c_str());
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string text(value);
    std::free(value);  // allocated by the library with malloc
    return text;
}

}  // namespace platform::propertylist
