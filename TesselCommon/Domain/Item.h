#pragma once
// The service's record of one file or folder, exactly as the REST API returns it, with what the
// File Provider side derives from it: its versions, its identifiers and the test whether a local
// file already holds its contents.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "FileProvider/ItemIdentifier.h"

namespace tessel {

using Bytes = coding::Bytes;

class Item {
public:
    std::int64_t itemId = 0;    // "id"
    std::int64_t parentId = 0;  // the containing folder
    std::string name;
    std::int64_t size = 0;  // content length in bytes
    bool isDir = false;
    // ISO 8601 text kept exactly as received: it feeds the metadata version byte for byte, and the
    // sync extension compares it as text.
    std::string modificationDate;
    std::optional<std::string> mimeType;
    std::optional<std::string> sha1b64;  // "sha1": Base64 of the SHA-1 of the contents
    std::optional<std::int64_t> lastVersionId;
    std::optional<std::int64_t> foldersCount;
    std::optional<std::int64_t> filesCount;

    // The Base64 decoding of `sha1b64`; absent when it is absent or not strict Base64. The bytes
    // are used whatever their length.
    std::optional<Bytes> sha1() const;

    std::int64_t id() const { return itemId; }
    const std::string& filename() const { return name; }

    // 20-byte SHA-1 over id, parentId, name, modificationDate, size, lastVersionId, mimeType and
    // isDir, in that order. Recomputed at every call.
    Bytes metadataVersion() const;
    // `sha1` when present, else the metadata version: a file's content version then moves only
    // when its contents change.
    Bytes contentVersion() const;

    // Whether the local file holds exactly this item's contents: same size, then same SHA-1.
    // A file of another size is never read; an item without a valid sha1 never matches.
    bool sameContents(const std::filesystem::path& file) const;

    // The File Provider identifiers of the item and of its folder: the root container for the
    // root folder of the stored configuration, the decimal id otherwise.
    platform::fileprovider::ItemIdentifier itemIdentifier() const;
    platform::fileprovider::ItemIdentifier parentItemIdentifier() const;

    // Field-wise; a stored configuration that is read back compares equal to what was stored.
    bool operator==(const Item&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::required("id", &Item::itemId),
            coding::required("parentId", &Item::parentId),
            coding::required("name", &Item::name),
            coding::required("size", &Item::size),
            coding::required("isDir", &Item::isDir),
            coding::required("modificationDate", &Item::modificationDate),
            coding::optional("mimeType", &Item::mimeType),
            coding::optional("sha1", &Item::sha1b64),
            coding::optional("lastVersionId", &Item::lastVersionId),
            coding::optional("foldersCount", &Item::foldersCount),
            coding::optional("filesCount", &Item::filesCount),
        };
    }
};

// The record of an upload; nothing of the system creates one yet.
class UploadFile {
public:
    UploadFile(Item item, std::int64_t parentId, std::filesystem::path fileURL, std::string filename)
        : parentId(parentId),
          fileURL(std::move(fileURL)),
          filename(std::move(filename)),
          item(std::move(item)) {}

    const std::int64_t parentId;
    const std::filesystem::path fileURL;
    const std::string filename;
    Item item;
};

}  // namespace tessel
