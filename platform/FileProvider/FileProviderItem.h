#pragma once
// An item as it crosses between the host and the extension: the extension's answers to lookups,
// creations, modifications and enumerations, and the host's templates, changed items and pending
// items. The three identifying fields are always there. Every other property is wrapped in an
// optional that says whether the item answers it at all: an item that does not answer
// `contentModificationDate` is not the same as one that answers "no date" (the extension records
// a modification for the first and compares dates for the second).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "FileProvider/ItemIdentifier.h"
#include "FileProvider/ItemVersion.h"
#include "Foundation/Date.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

using ErrorPtr = std::shared_ptr<const foundation::Error>;

// The content type of a folder; an item of any other type is handled as a file.
inline constexpr const char* kFolderContentType = "inode/directory";

// A property the item may leave unanswered (outer optional), whose value may itself be absent.
template <class T>
using Answer = std::optional<T>;

struct FileProviderItem {
    FileProviderItem() = default;
    // An item that answers nothing but its identity.
    FileProviderItem(ItemIdentifier identifier, ItemIdentifier parentIdentifier, std::string name)
        : itemIdentifier(std::move(identifier)),
          parentItemIdentifier(std::move(parentIdentifier)),
          filename(std::move(name)) {}

    ItemIdentifier itemIdentifier;
    ItemIdentifier parentItemIdentifier;
    std::string filename;

    Answer<std::string> contentType;
    Answer<std::uint64_t> capabilities;  // ItemCapabilities bits
    Answer<int> contentPolicy;           // ContentPolicy
    Answer<ItemVersion> itemVersion;
    Answer<std::optional<std::int64_t>> documentSize;
    Answer<std::optional<std::int64_t>> childItemCount;
    Answer<std::optional<foundation::Date>> creationDate;
    Answer<std::optional<foundation::Date>> contentModificationDate;
    Answer<std::optional<foundation::Date>> lastUsedDate;

    // Transfer state of a pending item, as the host reports it.
    Answer<bool> isDownloading;
    Answer<ErrorPtr> downloadingError;  // answered null: no error
    Answer<bool> isUploading;
    Answer<ErrorPtr> uploadingError;

    // The content type says folder; packages and anything else take the file road.
    bool isFolder() const { return contentType && *contentType == kFolderContentType; }
};

}  // namespace platform::fileprovider
